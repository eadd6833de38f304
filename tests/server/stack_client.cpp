/*
 * Sends the HTTP requests of the server tests and wraps them in the calls the service offers.
 * Every request here ends in httpRequest(): ApiClient puts the base URL and the bearer header in
 * front of it, exchange() goes through post(), and signUp() calls it directly against the Auth
 * emulator. A failed connection comes back as status 0 instead of an exception, so callers have to
 * look at the status; signUp() turns a failure into a throw.
 */
#include "stack_client.h"

#include <cstdlib>
#include <stdexcept>

namespace ferrolyn::server::testing {

Json HttpAnswer::json() const {
  // With exceptions off, malformed text gives a discarded value, which is swapped for null below.
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

HttpAnswer httpRequest(const std::string& method, const std::string& url, const std::string& body,
                       const httplib::Headers& headers, const std::string& contentType) {
  const std::size_t pathStart = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, pathStart));
  client.set_read_timeout(60);
  const std::string target = pathStart == std::string::npos ? "/" : url.substr(pathStart);
  // GET and HEAD ignore body and content type; any method not named here goes out as POST.
  httplib::Result result = method == "GET"    ? client.Get(target.c_str(), headers)
                           : method == "HEAD" ? client.Head(target.c_str(), headers)
                           : method == "PUT"  ? client.Put(target.c_str(), headers, body, contentType.c_str())
                                              : client.Post(target.c_str(), headers, body, contentType.c_str());
  if (!result) return HttpAnswer{};
  return HttpAnswer{result->status, result->body, result->get_header_value("Content-Type")};
}

namespace {

httplib::Headers bearer(const std::string& sessionToken) {
  // No token means no Authorization header at all, not an empty one.
  if (sessionToken.empty()) return {};
  return {{"Authorization", "Bearer " + sessionToken}};
}

}  // namespace

HttpAnswer ApiClient::get(const std::string& path, const std::string& sessionToken) const {
  httplib::Headers headers = bearer(sessionToken);
  headers.emplace("Cache-Control", "no-cache");
  return httpRequest("GET", baseUrl_ + path, {}, headers);
}

HttpAnswer ApiClient::post(const std::string& path, const Json& body, const std::string& sessionToken) const {
  return httpRequest("POST", baseUrl_ + path, body.dump(), bearer(sessionToken), "application/json");
}

HttpAnswer ApiClient::exchange(const std::string& idToken, const std::string& previousSessionToken,
                               const std::string& deviceId) const {
  return post("/api/auth/firebase-session",
              Json{{"idToken", idToken},
                   {"deviceId", deviceId},
                   {"platform", "macos"},
                   {"appVersion", "1.0.0-desktop"},
                   {"previousSessionToken", previousSessionToken},
                   {"desktopSync", true}});
}

std::optional<StackEnvironment> StackEnvironment::fromEnvironment() {
  const auto variable = [](const char* name) {
    // getenv() gives null for an unset variable, so unset and empty count the same below.
    const char* value = std::getenv(name);
    return std::string(value ? value : "");
  };
  StackEnvironment stack{variable("FERROLYN_API_BASE_URL"), variable("FIREBASE_AUTH_EMULATOR_HOST"),
                         variable("FERROLYN_FIREBASE_PROJECT_ID"), variable("FERROLYN_DEV_OUTBOX"),
                         variable("FERROLYN_AZURITE_BLOB_URL")};
  // A partly described stack counts as none, so callers never meet an empty field.
  if (stack.apiBaseUrl.empty() || stack.authEmulatorHost.empty() || stack.projectId.empty() ||
      stack.outbox.empty() || stack.blobUrl.empty()) {
    return std::nullopt;
  }
  return stack;
}

EmulatorAccount signUp(const StackEnvironment& stack, const std::string& email) {
  const HttpAnswer answer = httpRequest(
      "POST", "http://" + stack.authEmulatorHost + "/identitytoolkit.googleapis.com/v1/accounts:signUp?key=test",
      Json{{"email", email}, {"password", "geheim123"}, {"returnSecureToken", true}}.dump(), {}, "application/json");
  const Json body = answer.json();
  // json() is null for a body that is not JSON; is_object() catches that before the fields are
  // read.
  if (answer.status != 200 || !body.is_object() || !body.contains("idToken")) {
    throw std::runtime_error("sign-up in the Auth emulator failed: " + answer.body);
  }
  return EmulatorAccount{email, body["localId"].get<std::string>(), body["idToken"].get<std::string>()};
}

}  // namespace ferrolyn::server::testing
