/*
 * Turns each HTTP verb into a CurlRequest and decodes answer bodies into text. The verbs meet in
 * send(), which takes a place at the host before it runs the request on the shared CurlLoop.
 * getToFile() is getStreamed() with a sink that writes to the target, followed by a commit on the
 * commits_ pool. Decoding takes the charset from Content-Type, and readsAsUtf8() has to follow the
 * same choice as decodeHttpBody().
 */
#include "platform/http_client.h"

#include <QStringDecoder>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/worker.h"
#include "platform/curl_loop.h"
#include "platform/curl_request.h"

namespace {

QStringDecoder decoderForCharset(const QByteArray& charset) {
  const QByteArray name = charset.trimmed().toLower();
  // Stateless makes a sequence cut off at the end of the body count as an error; otherwise the
  // decoder would wait for more bytes and report nothing.
  if (name == "utf-8" || name == "utf8") return QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  // System means the machine's own locale encoding, so one answer could read differently on two
  // machines; such a name falls through to Latin-1, which accepts each byte value.
  if (auto encoding = QStringConverter::encodingForName(name.constData()); encoding && *encoding != QStringConverter::System) {
    return QStringDecoder(*encoding, QStringConverter::Flag::Stateless);
  }
  return QStringDecoder(QStringConverter::Latin1);
}

// The charset parameter, or none. Parameter names are case-insensitive and
// values may be quoted.
std::optional<QByteArray> charsetOf(const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  // Part 0 is the media type. For `text/html; Charset="utf-8"` part 1 gives the name "charset"
  // after lowering and the value utf-8 without its quotes.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    const qsizetype equals = parameter.indexOf('=');
    if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") continue;
    QByteArray value = parameter.mid(equals + 1).trimmed();
    // A lone quote character both starts and ends the value, so the size check leaves it as it is.
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

// US-ASCII is handled apart because decoderForCharset would take it for an unknown name and let
// bytes above 0x7f pass as Latin-1.
bool isAscii(const QByteArray& charset) {
  const QByteArray name = charset.trimmed().toLower();
  return name == "us-ascii" || name == "ascii";
}

}  // namespace

std::optional<QByteArray> HttpResponse::header(QByteArrayView name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

QString HttpResponse::text() const { return decodeHttpBody(body, header("Content-Type")); }

bool HttpResponse::readsAsUtf8() const {
  const std::optional<QByteArray> type = header("Content-Type");
  if (!type) return false;
  if (const std::optional<QByteArray> charset = charsetOf(*type)) {
    const QByteArray name = charset->trimmed().toLower();
    return name == "utf-8" || name == "utf8";
  }
  // The default for JSON holds just where no charset is given: "application/json; charset=latin1"
  // has already returned false above.
  return type->split(';').first().trimmed().toLower() == "application/json";
}

QString decodeHttpBody(const QByteArray& body, const std::optional<QByteArray>& contentType) {
  if (!contentType) return QString::fromLatin1(body);
  const std::optional<QByteArray> charset = charsetOf(*contentType);
  QByteArray name;
  if (charset) {
    name = *charset;
  } else if (contentType->split(';').first().trimmed().toLower() == "application/json") {
    name = "utf-8";
  } else {
    return QString::fromLatin1(body);
  }
  if (isAscii(name)) {
    // Where char is signed, 0xE9 is -23 and would never exceed 0x7f without the cast.
    if (std::any_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      throw HttpError("the answer body is not valid US-ASCII");
    }
    return QString::fromLatin1(body);
  }
  QStringDecoder decoder = decoderForCharset(name);
  QString text = decoder.decode(body);
  // The assignment to QString above does the actual decoding, so the error state means something
  // only from here on.
  if (decoder.hasError()) {
    throw HttpError(QStringLiteral("the answer body is not valid %1").arg(QString::fromLatin1(decoder.name())).toStdString());
  }
  return text;
}

HttpTimeLimits HttpTimeLimits::fromEnvironment() {
  HttpTimeLimits limits;
  const auto read = [](const char* name, std::chrono::milliseconds& limit) {
    bool ok = false;
    const double seconds = qEnvironmentVariable(name).trimmed().toDouble(&ok);
    // Text that is no number, infinities, zero, negatives and more than a day (86,400 s) leave the
    // default in place.
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86'400) return;
    // 2.5 becomes 2500 ms. A tiny value such as 0.0004 rounds to 0 ms and is raised to 1, so that
    // a limit above zero stays above zero.
    limit = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  };
  read("FERROLYN_HTTP_CONNECT_LIMIT_SECONDS", limits.connect);
  read("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", limits.silence);
  return limits;
}

// As many syncs at once as transfers may run.
constexpr int kMostCommitsAtOnce = 16;

HttpClient::HttpClient(HttpTimeLimits limits) : limits_(limits), curl_(std::make_unique<CurlLoop>()) {
  // The pool's default size is the processor's thread count, which would make commits queue on a
  // small machine although they mostly wait for the disk.
  commits_.setMaxThreadCount(kMostCommitsAtOnce);
}

// Defaulted here because deleting the CurlLoop needs its full type, which the header only
// declares. commits_ is destroyed first, and a thread pool waits there for its running work.
HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::send(CurlRequest& request, const QUrl& url, std::stop_token stop) {
  // The slot lives in this coroutine's frame, so the place is given back on success, error and
  // stop alike. `request` and `url` are references into the caller's frame, which stays suspended
  // until this task ends.
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  co_return co_await request.run(*curl_, limits_, stop);
}

Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaders headers, std::stop_token stop) {
  // `url` is copied rather than moved, since send() still needs it for the host's key.
  CurlRequest request(url, "GET", std::move(headers));
  co_return co_await send(request, url, std::move(stop));
}

Task<HttpResponse> HttpClient::post(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers,
                                    std::stop_token stop) {
  CurlRequest request(url, "POST", std::move(headers));
  request.sendBytes(std::move(body), contentType);
  co_return co_await send(request, url, std::move(stop));
}

Task<HttpResponse> HttpClient::put(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers,
                                   HttpProgress progress, std::stop_token stop) {
  CurlRequest request(url, "PUT", std::move(headers));
  request.sendBytes(std::move(body), contentType);
  request.follow(std::move(progress));
  co_return co_await send(request, url, std::move(stop));
}

Task<HttpResponse> HttpClient::putFile(QUrl url, const ReadableFile& file, qint64 size, QByteArray contentType,
                                       HttpHeaders headers, HttpProgress progress, std::stop_token stop) {
  CurlRequest request(url, "PUT", std::move(headers));
  // `file` is a reference used for the whole upload: the caller keeps it open until the task has
  // finished.
  request.sendFile(file, size, contentType);
  request.follow(std::move(progress));
  co_return co_await send(request, url, std::move(stop));
}

Task<HttpResponse> HttpClient::getToFile(QUrl url, AnchoredWrite& target, HttpHeaders headers, HttpProgress progress,
                                         std::stop_token stop) {
  // Whatever ends the transfer early, no temporary file stays behind.
  struct DiscardUnlessCommitted {
    AnchoredWrite& target;
    // Runs on each way out, after a successful commit too, so discard() has to leave a committed
    // target in place.
    ~DiscardUnlessCommitted() { target.discard(); }
  } guard{target};
  HttpBodySink write = [&target](const HttpResponse&, QByteArrayView bytes) { target.write(bytes); };
  HttpResponse response =
      co_await getStreamed(std::move(url), std::move(write), std::move(headers), std::move(progress), stop);
  // A 404, for example, skips the commit: the guard drops the target and the caller still gets the
  // status and body. The stop token is not passed on, so a stop no longer interrupts the commit
  // once it has begun.
  if (response.isSuccess()) co_await commitOnWorker(target);
  co_return response;
}

Task<HttpResponse> HttpClient::getStreamed(QUrl url, HttpBodySink sink, HttpHeaders headers, HttpProgress progress,
                                           std::stop_token stop) {
  CurlRequest request(url, "GET", std::move(headers));
  request.streamTo(std::move(sink));
  request.follow(std::move(progress));
  co_return co_await send(request, url, std::move(stop));
}

// Nothing else touches `target` until the awaiting coroutine resumes.
Task<void> HttpClient::commitOnWorker(AnchoredWrite& target) {
  auto commit = onWorker([&target] { target.commit(); }, &commits_);
  co_await commit;
}
