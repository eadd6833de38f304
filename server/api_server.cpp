#include "api_server.h"

#include "api_routes.h"

namespace ferrolyn::server {

httplib::Server::Handler route(ServiceContext& context, ContextHandler handler) {
  return guarded([&context, handler](const httplib::Request& request, httplib::Response& response) {
    handler(request, response, context);
  });
}

void mountApi(httplib::Server& server, ServiceContext& context) {
  mountSessionRoutes(server, context);
  mountCloudRoutes(server, context);
  mountMailRoutes(server, context);
  mountReleaseRoutes(server, context);
  // Answers go out as header and body writes; without this, Nagle's
  // algorithm and delayed ACKs add ~40 ms to many of them.
  server.set_tcp_nodelay(true);
  // Bodies are small JSON objects; nothing bigger is ever needed.
  server.set_payload_max_length(1 << 20);
  // Called for every status from 400 on; answers of our handlers keep their body.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendRefusal(response, response.status, response.status == 404 ? "Nicht gefunden." : "Ungültige Anfrage.");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

}  // namespace ferrolyn::server
