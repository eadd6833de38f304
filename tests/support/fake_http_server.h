#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.h"

namespace httplib {
class Server;
}

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;  // raw text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the first FakeHttpServer::kKeptBodyBytes bytes
  std::uint64_t bodySize = 0;
  std::string bodySha1;  // of the whole body, lowercase hex

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(const std::string& name) const;
  Json jsonBody() const;
};

// What the fake server answers to one request.
struct ScriptedAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> contentType;  // no Content-Type header when none
  std::string body;
  // A body of this many bytes made by FakeHttpServer::patternByte as it is
  // sent (instead of `body`), for transfers too large to hold.
  std::optional<std::uint64_t> patternLength;
  // Where in the pattern that body starts, for a part of a larger one.
  std::uint64_t patternFrom = 0;
  // Closes the connection after this many body bytes, although the headers
  // announced the whole length.
  std::optional<std::uint64_t> cutAfterBytes;

  static ScriptedAnswer json(int status, const Json& body);
  static ScriptedAnswer text(int status, std::string body, std::optional<std::string> contentType);
  // The same answer with its body as a zlib stream, sent under
  // "Content-Encoding: deflate".
  ScriptedAnswer deflated() const;
};

// A scriptable HTTP/1.1 server on 127.0.0.1 (any free port) that records
// every request. It runs on its own threads, so scripts and handlers may be
// changed while it serves; handlers run on a server thread.
class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

  static constexpr std::size_t kKeptBodyBytes = 1024 * 1024;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  QString baseUrl() const;                 // "http://127.0.0.1:<port>"
  QString url(const QString& path) const;  // baseUrl() + path

  // Answers every later request to METHOD path with `answer`, replacing
  // whatever that route had.
  void answer(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Adds an answer to the route's queue: each request takes the next one,
  // and the last one keeps answering. Replaces a handler of that route.
  void queueAnswer(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Answers every request to METHOD path with the handler's result.
  void handle(const std::string& method, const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& method, const std::string& path) const;
  void clearRequests();

  // The byte at `offset` of a pattern body (not periodic at power-of-two
  // sizes, so shifted or dropped blocks show).
  static char patternByte(std::uint64_t offset);
  static std::string patternBytes(std::uint64_t offset, std::size_t length);

 private:
  struct Route {
    std::vector<ScriptedAnswer> queue;
    Handler handler;
  };

  ScriptedAnswer answerFor(const RecordedRequest& request);
  void record(RecordedRequest request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
};
