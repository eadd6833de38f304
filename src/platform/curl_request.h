#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <stop_token>

#include "core/task.h"
#include "platform/anchored_path.h"
#include "platform/http_client.h"

class CurlLoop;

// One HTTP request through libcurl on a CurlLoop, with the rules of every
// request of this app: http and https only, no redirect, no proxy, no
// cookies, certificates checked, the connect and silence limits, the stop,
// and an answer that must arrive whole. The connect limit runs until the
// request goes out on a connection, then each byte either way starts the
// silence limit afresh. Lives on the loop's thread for one run().
class CurlRequest {
 public:
  // Raises HttpError for a URL that is not http or https.
  CurlRequest(const QUrl& url, QByteArray method, HttpHeaders headers);
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;
  ~CurlRequest();

  // The body, sent with its Content-Length and Content-Type.
  void sendBytes(QByteArray body, const QByteArray& contentType);
  // Exactly `size` bytes of the open file, read as they are sent. A file
  // that holds fewer by then fails the request. The answer carries the
  // SHA-1 of what was sent (sentSha1). `file` outlives run().
  void sendFile(const ReadableFile& file, qint64 size, const QByteArray& contentType);
  // A 2xx body goes to `sink` as it arrives instead of into the answer;
  // what the sink raises ends the request as HttpError.
  void streamTo(HttpBodySink sink);
  // Follows the body sent, or the one received when nothing is sent.
  void follow(HttpProgress progress);

  Task<HttpResponse> run(CurlLoop& loop, const HttpTimeLimits& limits, const std::stop_token& stop);

 private:
  // The body to send: bytes in memory or a slice of an open file, read
  // from `at`; curl goes back to 0 when it sends the body again.
  struct Source {
    QByteArray bytes;
    const ReadableFile* file = nullptr;
    qint64 size = 0;
    qint64 at = 0;
    QCryptographicHash digest{QCryptographicHash::Sha1};
    qint64 digested = 0;
  };

  qint64 announced() const;
  bool encoded() const;
  void activity();
  [[noreturn]] void fail(CURLcode code) const;

  static int onRequest(void* self, char*, char*, int, int);
  static size_t onHeader(char* data, size_t, size_t length, void* self);
  static size_t onBody(char* data, size_t, size_t length, void* self);
  static size_t onRead(char* data, size_t size, size_t count, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  size_t take(QByteArrayView bytes);

  QUrl url_;
  QByteArray method_;
  HttpHeaders headers_;
  HttpBodySink sink_;
  HttpProgress progress_;
  std::optional<Source> source_;
  CURL* easy_;
  curl_slist* headerList_ = nullptr;
  HttpTimeLimits limits_;
  QTimer silence_;
  QTimer nextTurn_;
  bool connected_ = false;
  bool running_ = false;
  bool paused_ = false;
  std::optional<std::chrono::milliseconds> firedAfter_;
  HttpResponse head_;
  QByteArray body_;
  QString failure_;
  qint64 received_ = 0;
  qint64 takenThisTurn_ = 0;
};
