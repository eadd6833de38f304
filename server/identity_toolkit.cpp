/*
 * Asks the identity provider for a password-reset or verification link and hands it back as text.
 * Both public methods only choose the request type; actionLink opens a client for the call, posts
 * the request and sorts the outcome into three. A link is returned, an unknown account gives
 * nullopt, and anything else throws IdentityToolkitError, so callers can tell "no such account"
 * from "provider not working".
 */
#include "identity_toolkit.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ferrolyn::server {

IdentityToolkit::IdentityToolkit(std::string baseUrl, std::string projectId, std::string adminToken)
    : baseUrl_(std::move(baseUrl)), projectId_(std::move(projectId)), adminToken_(std::move(adminToken)) {}

std::optional<std::string> IdentityToolkit::passwordResetLink(const std::string& email) const {
  return actionLink("PASSWORD_RESET", email);
}

std::optional<std::string> IdentityToolkit::verificationLink(const std::string& email) const {
  return actionLink("VERIFY_EMAIL", email);
}

std::optional<std::string> IdentityToolkit::actionLink(const char* requestType, const std::string& email) const {
  const std::size_t schemeEnd = baseUrl_.find("://");
  const std::size_t pathStart = baseUrl_.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  const std::string origin = baseUrl_.substr(0, pathStart);
  const std::string basePath = pathStart == std::string::npos ? "" : baseUrl_.substr(pathStart);

  httplib::Client client(origin);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  const httplib::Headers headers = {{"Authorization", "Bearer " + adminToken_}};
  const nlohmann::json body = {{"requestType", requestType}, {"email", email}, {"returnOobLink", true}};
  const auto result = client.Post((basePath + "/projects/" + projectId_ + "/accounts:sendOobCode").c_str(), headers,
                                  body.dump(), "application/json");
  // An empty result means that no HTTP answer came at all; error statuses do arrive as a result
  // and are sorted below.
  if (!result) throw IdentityToolkitError("identity provider unreachable: " + httplib::to_string(result.error()));

  // Parsing without exceptions yields a discarded value for broken JSON. That is no object, so
  // such an answer ends in the throw at the bottom.
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (result->status == 200 && answer.is_object() && answer.value("oobLink", nlohmann::json()).is_string()) {
    return answer["oobLink"].get<std::string>();
  }
  const bool unknownAccount = result->status == 400 && answer.is_object() && answer.contains("error") &&
                              answer["error"].is_object() &&
                              answer["error"].value("message", std::string()).starts_with("EMAIL_NOT_FOUND");
  if (unknownAccount) return std::nullopt;
  throw IdentityToolkitError("identity provider refused the action link with status " +
                             std::to_string(result->status));
}

}  // namespace ferrolyn::server
