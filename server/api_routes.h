#pragma once

#include "api_server.h"
#include "json_answers.h"

// Endpoint groups, one source file each; mountApi wires them up.
namespace ferrolyn::server {

void mountSessionRoutes(httplib::Server& server, ServiceContext& context);
void mountCloudRoutes(httplib::Server& server, ServiceContext& context);
void mountMailRoutes(httplib::Server& server, ServiceContext& context);
void mountReleaseRoutes(httplib::Server& server, ServiceContext& context);

using ContextHandler = void (*)(const httplib::Request&, httplib::Response&, ServiceContext&);
// `handler` bound to the context and wrapped by `guarded`.
httplib::Server::Handler route(ServiceContext& context, ContextHandler handler);

struct Caller {
  UserRecord user;
  // Names the device behind the session (the session itself when the client
  // sent no device id), so renewed sessions of one device stay one uploader.
  std::string uploader;
};
// The caller of the request's bearer session; ApiError 401 otherwise.
Caller requireCaller(const httplib::Request& request, ServiceContext& context);
UserRecord requireUser(const httplib::Request& request, ServiceContext& context);

}  // namespace ferrolyn::server
