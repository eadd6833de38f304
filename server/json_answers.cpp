/*
 * Builds the JSON answers of the request handlers and turns their exceptions into refusals. A
 * handler wrapped by guarded may throw ApiError at any depth, as requestObject does, and the
 * client still gets a status and a message.
 */
#include "json_answers.h"

#include <iostream>

namespace ferrolyn::server {

void sendJson(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  // Texts from clients may hold bytes that are no UTF-8; never let them
  // break the answer.
  response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                       "application/json; charset=utf-8");
}

void sendRefusal(httplib::Response& response, int status, const std::string& message) {
  sendJson(response, status, Json{{"ok", false}, {"message", message}});
}

Json requestObject(const httplib::Request& request) {
  Json body = Json::parse(request.body, nullptr, false);
  // Valid JSON that is no object, such as [] or 5, is refused too, so callers may look up members
  // directly.
  if (body.is_discarded() || !body.is_object()) throw ApiError(400, "Ungültige Anfrage.");
  return body;
}

httplib::Server::Handler guarded(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& request, httplib::Response& response) {
    try {
      // ApiError is itself a std::exception, so its catch must come first; otherwise a 400 would
      // reach the client as a 500.
      handler(request, response);
    } catch (const ApiError& error) {
      sendRefusal(response, error.status(), error.what());
    } catch (const std::exception& error) {
      std::cerr << "error in " << request.method << " " << request.path << ": " << error.what() << "\n";
      sendRefusal(response, 500, "Interner Serverfehler. Bitte versuche es später erneut.");
    }
  };
}

}  // namespace ferrolyn::server
