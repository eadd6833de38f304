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

// The user of the request's bearer session; ApiError 401 otherwise.
UserRecord requireUser(const httplib::Request& request, ServiceContext& context);

}  // namespace ferrolyn::server
