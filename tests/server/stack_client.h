#pragma once

#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

// Plain HTTP helpers for the server tests, and the stack's environment.
namespace ferrolyn::server::testing {

using Json = nlohmann::ordered_json;

struct HttpAnswer {
  int status = 0;  // 0: no connection
  std::string body;
  std::string contentType;
  Json json() const;  // the body as JSON; null when it is none
};

// `url` is absolute; the answer of a failed connection has status 0.
HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                       const httplib::Headers& headers = {}, const std::string& contentType = {});

inline const std::string testDeviceId = "fy_desktop_macos_1800000000000000_testdevice";

// The service API under one base URL.
class ApiClient {
 public:
  explicit ApiClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}
  HttpAnswer get(const std::string& path, const std::string& sessionToken = {}) const;
  HttpAnswer post(const std::string& path, const Json& body, const std::string& sessionToken = {}) const;
  // POST "/api/auth/firebase-session" as the desktop client sends it.
  HttpAnswer exchange(const std::string& idToken, const std::string& previousSessionToken = {},
                      const std::string& deviceId = testDeviceId) const;

 private:
  std::string baseUrl_;
};

// What `scripts/dev-stack start` exports; none when it is not there.
struct StackEnvironment {
  std::string apiBaseUrl;
  std::string authEmulatorHost;
  std::string projectId;
  std::string outbox;
  std::string blobUrl;
  static std::optional<StackEnvironment> fromEnvironment();
};

struct EmulatorAccount {
  std::string email;
  std::string uid;
  std::string idToken;
};
// Signs a new e-mail/password account up in the Auth emulator.
EmulatorAccount signUp(const StackEnvironment& stack, const std::string& email);

}  // namespace ferrolyn::server::testing
