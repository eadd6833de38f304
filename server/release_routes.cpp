/*
 * Publishes the release catalog in two forms: a JSON answer for a client asking about updates, and
 * a German HTML page for people. Both handlers read through context.releases and keep no state of
 * their own. They are reached through the paths that mountReleaseRoutes() registers, and the JSON
 * handler reports a refusal by throwing ApiError.
 */
#include "api_routes.h"

namespace ferrolyn::server {
namespace {

// Escapes quotes too, so the result fits inside an attribute as well as between tags. It works in
// a single pass, so the "&" of an inserted entity is not escaped again.
std::string htmlEscaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped.push_back(c);
    }
  }
  return escaped;
}

// An absent parameter reads as empty text, so "channel=" and no channel at all both give the
// fallback.
std::string queryValue(const httplib::Request& request, const char* name, const std::string& fallback) {
  const std::string value = request.get_param_value(name);
  return value.empty() ? fallback : value;
}

void latestRelease(const httplib::Request& request, httplib::Response& response, ServiceContext& context) {
  const std::string platform = queryValue(request, "platform", "");
  if (platform.empty()) throw ApiError(400, "Die Plattform fehlt.");
  long long build = 0;
  try {
    // An unusable build number counts as 0 rather than failing the query. A release of the same
    // version with a positive build number is then reported as an update.
    build = std::stoll(queryValue(request, "buildNumber", "0"));
  } catch (const std::exception&) {
    build = 0;
  }
  const auto latest = context.releases.latest(platform, queryValue(request, "channel", "stable"),
                                              queryValue(request, "currentVersion", "0.0.0"), build);
  if (!latest) throw ApiError(404, "Für diese Plattform ist keine Version verfügbar.");
  sendJson(response, 200, Json{{"ok", true}, {"latest", *latest}});
}

void downloadPage(const httplib::Request&, httplib::Response& response, ServiceContext& context) {
  std::string items;
  for (const Json& release : context.releases.releasesOfChannel("stable")) {
    // The unchecked conversions below hold because releaseAnswer() fills these keys with text in
    // every entry. An empty direct URL means there is nothing to link to, so the title is shown as
    // plain text.
    const std::string direct = release["directDownloadUrl"].get<std::string>();
    const std::string title = release["label"].get<std::string>() + " " + release["version"].get<std::string>() +
                              " (" + release["platform"].get<std::string>() + ")";
    items += "<li>" +
             (direct.empty() ? htmlEscaped(title)
                             : "<a href=\"" + htmlEscaped(direct) + "\">" + htmlEscaped(title) + "</a>") +
             "</li>\n";
  }
  if (items.empty()) items = "<li>Zurzeit ist keine Version verfügbar.</li>\n";
  response.set_content("<!DOCTYPE html>\n<html lang=\"de\">\n<head><meta charset=\"utf-8\">"
                       "<title>Ferrolyn herunterladen</title></head>\n<body>\n<h1>Ferrolyn herunterladen</h1>\n<ul>\n" +
                           items + "</ul>\n</body>\n</html>\n",
                       "text/html; charset=utf-8");
}

}  // namespace

void mountReleaseRoutes(httplib::Server& server, ServiceContext& context) {
  server.Get("/api/releases/latest", route(context, latestRelease));
  server.Get("/download", route(context, downloadPage));
}

}  // namespace ferrolyn::server
