#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace ferrolyn::server {

class IdentityToolkitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The identity provider's admin call that makes password-reset and
// verification links (Identity Toolkit "accounts:sendOobCode" with
// "returnOobLink"), so our own mail carries the link.
class IdentityToolkit {
 public:
  // `baseUrl` ends before "/projects/...", e.g. "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1".
  IdentityToolkit(std::string baseUrl, std::string projectId, std::string adminToken);

  // None when the provider has no account with that address.
  std::optional<std::string> passwordResetLink(const std::string& email) const;
  std::optional<std::string> verificationLink(const std::string& email) const;

 private:
  std::optional<std::string> actionLink(const char* requestType, const std::string& email) const;

  std::string baseUrl_;
  std::string projectId_;
  std::string adminToken_;
};

}  // namespace ferrolyn::server
