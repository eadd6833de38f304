#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/task.h"
#include "platform/anchored_path.h"
#include "platform/anchored_write.h"
#include "platform/host_slots.h"

// Request or answer headers in the order they were given. GCC 12 rejects a
// braced header list inside a co_await expression ("array used as
// initializer"): build the HttpHeaders value in a statement of its own.
using HttpHeaders = std::vector<std::pair<QByteArray, QByteArray>>;

// Bytes moved so far and the total (-1 while unknown).
using HttpProgress = std::function<void(qint64 done, qint64 total)>;

struct HttpResponse;
class CurlLoop;
class CurlRequest;
// Takes a 2xx answer's body piece by piece in order, with the answer's
// status and headers (`head`, its body empty). Raising ends the request.
using HttpBodySink = std::function<void(const HttpResponse& head, QByteArrayView bytes)>;

// The request did not produce a complete HTTP answer (refused connection,
// TLS failure, connection cut midway, file error while streaming). Also
// raised when an answer body is not valid in its character set.
class HttpError : public std::runtime_error {
 public:
  // Unreachable: no connection to the host could be made at all, so every
  // further request to it would fail the same way.
  enum class Kind { Failed, Unreachable };

  explicit HttpError(const std::string& what, Kind kind = Kind::Failed) : std::runtime_error(what), kind_(kind) {}
  explicit HttpError(const char* what) : HttpError(std::string(what)) {}

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// No complete answer arrived because the connection stayed silent past a
// time limit. The request was aborted.
class HttpTimeout : public HttpError {
 public:
  using HttpError::HttpError;
};

// How long a request may wait. Until the connection shows its first sign of
// life the connect limit applies; from then on each byte sent or received
// starts the silence limit afresh, so a transfer that keeps moving is never
// cut however long it takes.
struct HttpTimeLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds silence = std::chrono::seconds(60);

  // The defaults, with FERROLYN_HTTP_CONNECT_LIMIT_SECONDS and
  // FERROLYN_HTTP_SILENCE_LIMIT_SECONDS (decimal seconds, above 0) taking
  // their place where set. Other values are ignored.
  static HttpTimeLimits fromEnvironment();
};

struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  QByteArray body;

  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
  // The first header of that name, compared without regard to case.
  std::optional<QByteArray> header(QByteArrayView name) const;
  // The body read by the charset of its Content-Type: "application/json"
  // without one is UTF-8; no header, no charset or an unknown one is
  // Latin-1. Raises HttpError when the bytes are invalid in that charset.
  QString text() const;
  // Whether text() reads the body as UTF-8, so that valid bytes may be
  // parsed as they are.
  bool readsAsUtf8() const;
  // putFile: the SHA-1 of the bytes read from the file and sent, in one
  // pass from offset 0 to the end; empty when they did not go that way.
  QByteArray sentSha1{};
};

// The body decoding of HttpResponse::text for a given Content-Type value.
QString decodeHttpBody(const QByteArray& body, const std::optional<QByteArray>& contentType);

// Awaitable HTTP through libcurl on the app's event loop (CurlLoop: socket
// notifiers and a timer, no thread of its own; answers are read in 64 KiB
// pieces, where Qt's network layer read each byte of a header block with a
// system call of its own, on a thread of its own). Redirects are never
// followed (a bearer token must not reach another host), no proxy is used,
// no cookies are kept, TLS certificates are always checked, and a request
// that stays silent past its time limits fails with HttpTimeout. Any HTTP
// status is an answer; only a missing or incomplete answer raises
// HttpError. A request whose stop token is triggered is aborted at once
// and raises Stopped (core/stop.h). Requests beyond a host's connections
// wait for a free one before their time limits start. Create and use it on
// the event loop's thread.
class HttpClient {
 public:
  explicit HttpClient(HttpTimeLimits limits = {});
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  Task<HttpResponse> get(QUrl url, HttpHeaders headers = {}, std::stop_token stop = {});
  Task<HttpResponse> post(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers = {},
                          std::stop_token stop = {});
  // `progress` follows the body's bytes as they are sent.
  Task<HttpResponse> put(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers = {},
                         HttpProgress progress = {}, std::stop_token stop = {});

  // PUT of exactly `size` bytes read from the open file as they are sent,
  // with Content-Length `size`. Fails when the file holds fewer bytes by
  // then. The answer carries the SHA-1 of what was sent (sentSha1).
  Task<HttpResponse> putFile(QUrl url, const ReadableFile& file, qint64 size, QByteArray contentType,
                             HttpHeaders headers = {}, HttpProgress progress = {}, std::stop_token stop = {});

  // GET whose 2xx body streams into `target`, which is committed once the
  // whole body has arrived (AnchoredWriteRefused when its name was taken
  // meanwhile). On any failure nothing is put in place. The result's body
  // is empty for 2xx and holds the answer body otherwise.
  Task<HttpResponse> getToFile(QUrl url, AnchoredWrite& target, HttpHeaders headers = {},
                               HttpProgress progress = {}, std::stop_token stop = {});

  // GET whose 2xx body goes to `sink` as it arrives; what the sink raises
  // aborts the request and is raised here as HttpError. The result's body
  // is empty for 2xx and holds the answer body otherwise.
  Task<HttpResponse> getStreamed(QUrl url, HttpBodySink sink, HttpHeaders headers = {}, HttpProgress progress = {},
                                 std::stop_token stop = {});

  // Commits a download's `target` on a thread of its own: the sync waits
  // for the disk, and the loop and the other transfers go on meanwhile;
  // syncs of several transfers at once share the file system's journal
  // commits. Raises what commit() raises.
  Task<void> commitOnWorker(AnchoredWrite& target);

 private:
  // Requests at once to one host, each on a connection of its own.
  static constexpr int kConnectionsPerHost = 6;

  Task<HttpResponse> send(CurlRequest& request, const QUrl& url, std::stop_token stop);

  HttpTimeLimits limits_;
  std::unique_ptr<CurlLoop> curl_;
  HostSlots slots_{kConnectionsPerHost};
  QThreadPool commits_;
};
