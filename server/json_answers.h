#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace ferrolyn::server {

using Json = nlohmann::ordered_json;

// A refusal with its status and the German text the client shows.
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

void sendJson(httplib::Response& response, int status, const Json& body);
// {"ok": false, "message": ...}
void sendRefusal(httplib::Response& response, int status, const std::string& message);
// The request body as a JSON object; ApiError 400 otherwise.
Json requestObject(const httplib::Request& request);

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
// Turns ApiError and any other exception into a JSON refusal.
httplib::Server::Handler guarded(Handler handler);

}  // namespace ferrolyn::server
