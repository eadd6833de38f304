#include "platform/http_client.h"

#include <QCryptographicHash>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include "core/awaitables.h"
#include "core/stop.h"
#include "core/worker.h"
#include "platform/curl_loop.h"
#include "platform/transport_failure.h"

namespace {

// Aborts a reply that is still running when its request is abandoned; the
// awaiting code's own connections go first so that nothing calls back into it.
struct ReplyDeleter {
  void operator()(QNetworkReply* reply) const {
    reply->disconnect(reply);
    if (!reply->isFinished()) reply->abort();
    reply->deleteLater();
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Only http and https: Qt would also read and write local files for
// "file:" URLs, and these URLs may come from a peer.
void requireHttpUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    throw HttpError(QStringLiteral("not an http or https URL: %1")
                        .arg(url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString())
                        .toStdString());
  }
}

// Without Qt's own follow-up on any answer: no redirect, no cookie either way.
QNetworkRequest makeRequest(const QUrl& url, const HttpHeaders& headers) {
  requireHttpUrl(url);
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  for (const auto& [name, value] : headers) request.setRawHeader(name, value);
  return request;
}

// Errors that mean no complete HTTP answer arrived. Qt reports HTTP statuses
// as errors too (400 and 418 as ProtocolInvalidOperationError, 407 as
// ProxyAuthenticationRequiredError); those still carry a whole answer.
bool isTransportError(QNetworkReply::NetworkError error) {
  const int code = error;
  if (code > 0 && code < 100) return true;
  if (code > 100 && code < 200) return error != QNetworkReply::ProxyAuthenticationRequiredError;
  return error == QNetworkReply::ContentReSendError || error == QNetworkReply::ProtocolUnknownError ||
         error == QNetworkReply::ProtocolFailure;
}

// No connection could be made: the host is not found, refuses, or the
// network is down. A connection cut midway is not this.
bool isUnreachable(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
      return true;
    default:
      return false;
  }
}

QString failureText(QNetworkReply* reply) { return transportFailureText(reply->url(), reply->error()); }

// Qt may take a connection closed early for the end of the body (seen after
// it silently re-sent a GET), so a plain body must match Content-Length.
void requireWholeBody(QNetworkReply* reply, qint64 received) {
  const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
  if (!encoding.isEmpty() && encoding != "identity") return;
  bool known = false;
  const qint64 announced = reply->rawHeader("Content-Length").trimmed().toLongLong(&known);
  if (known && announced != received) {
    throw HttpError(cutShortText(reply->url(), received, announced).toStdString());
  }
}

// The answer, once the reply has finished; `received` is the body's length
// as it arrived (the body itself may have gone elsewhere).
HttpResponse answerOf(QNetworkReply* reply, QByteArray body, qint64 received) {
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (isTransportError(reply->error()) || !status.isValid()) {
    throw HttpError(failureText(reply).toStdString(), isUnreachable(reply->error()) ? HttpError::Kind::Unreachable
                                                                                      : HttpError::Kind::Failed);
  }
  requireWholeBody(reply, received);
  HttpResponse response;
  response.statusCode = status.toInt();
  for (const auto& pair : reply->rawHeaderPairs()) response.headers.emplace_back(pair.first, pair.second);
  response.body = std::move(body);
  return response;
}

// The answer with its body read at once; for short bodies.
HttpResponse answerOf(QNetworkReply* reply) {
  QByteArray body = reply->readAll();
  const qint64 received = body.size();
  return answerOf(reply, std::move(body), received);
}

// Cuts a reply that stays silent: the connect limit runs until the first
// sign of the connection, then each byte either way starts the silence
// limit afresh. Outlives the reply it watches (declare it first).
class Watchdog {
 public:
  explicit Watchdog(const HttpTimeLimits& limits) : limits_(limits) { timer_.setSingleShot(true); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void watch(QNetworkReply* reply) {
    QObject::connect(&timer_, &QTimer::timeout, reply, [this, reply] {
      firedAfter_ = connected_ ? limits_.silence : limits_.connect;
      reply->abort();
    });
    const auto alive = [this] { activity(); };
    QObject::connect(reply, &QNetworkReply::requestSent, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::encrypted, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::readyRead, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &timer_, alive);
    QObject::connect(reply, &QNetworkReply::finished, &timer_, [this] { timer_.stop(); });
    watching_ = true;
    timer_.start(limits_.connect);
  }

  // A byte moved: the silence limit starts again.
  void activity() {
    if (!watching_ || firedAfter_) return;
    connected_ = true;
    timer_.start(limits_.silence);
  }

  // Raises HttpTimeout when the reply ended because a limit ran out.
  void check(QNetworkReply* reply) const {
    if (!firedAfter_) return;
    const double seconds = static_cast<double>(firedAfter_->count()) / 1000.0;
    throw HttpTimeout(noAnswerText(reply->url(), connected_, seconds).toStdString());
  }

 private:
  HttpTimeLimits limits_;
  QTimer timer_;
  bool watching_ = false;
  bool connected_ = false;
  std::optional<std::chrono::milliseconds> firedAfter_;
};

// Waits for the reply's end; a triggered stop token aborts it and raises
// Stopped instead of an answer, whatever had arrived.
Task<void> finished(QNetworkReply* reply, const Watchdog& watchdog, std::stop_token stop) {
  bool stopped = false;
  const std::stop_callback abortOnStop(stop, [reply, &stopped] {
    stopped = true;
    reply->abort();
  });
  co_await replyFinished(reply);
  if (stopped) throw Stopped();
  watchdog.check(reply);
}

// Room set aside at once for an answer body of announced length, with a
// few bytes more that a reader may read past the text; a larger one grows
// as it arrives.
constexpr qint64 kMostReservedBody = qint64{256} << 20;
constexpr qint64 kBodySpare = 64;
constexpr qint64 kBodyPiece = qint64{1} << 20;

Task<HttpResponse> finish(ReplyPtr reply, const HttpTimeLimits& limits, std::stop_token stop) {
  Watchdog watchdog(limits);
  watchdog.watch(reply.get());
  // Taken as it arrives, straight into its place: copying a body of many
  // megabytes at the end (or at every growth), into memory never touched
  // before, would hold up the loop for a long while. The reply is the
  // context, so that its deleter cuts the connection.
  // At most a piece at a time: what piled up while the loop was busy
  // waits for its next turns.
  QByteArray body;
  const auto take = [&body, from = reply.get()] {
    if (body.isEmpty()) {
      const qint64 announced = from->header(QNetworkRequest::ContentLengthHeader).toLongLong();
      if (announced > 0) body.reserve(std::min(announced, kMostReservedBody) + kBodySpare);
    }
    const qsizetype at = body.size();
    body.resize(at + std::min(from->bytesAvailable(), kBodyPiece));
    body.resize(at + std::max<qint64>(0, from->read(body.data() + at, body.size() - at)));
  };
  QObject::connect(reply.get(), &QIODevice::readyRead, reply.get(), take);
  co_await finished(reply.get(), watchdog, stop);
  while (reply->bytesAvailable() > 0) {
    take();
    co_await nextTurn();
    throwIfStopped(stop);
  }
  const qint64 received = body.size();
  co_return answerOf(reply.get(), std::move(body), received);
}

// Exactly `size` bytes of an open file, read as the upload goes. A file
// that has become shorter makes the read fail instead of sending fewer bytes.
class FileSlice : public QIODevice {
 public:
  // `progress` learns how many bytes went to the network layer so far.
  FileSlice(const ReadableFile& file, qint64 size, HttpProgress progress)
      : file_(file), size_(size), progress_(std::move(progress)) {}

  bool isSequential() const override { return false; }
  qint64 size() const override { return size_; }

 protected:
  qint64 readData(char* data, qint64 maxSize) override {
    if (released_) return -1;
    const qint64 at = pos();
    const qint64 wanted = std::min(maxSize, size_ - at);
    if (wanted <= 0) return 0;
    ssize_t got = 0;
    do {
      got = ::pread(file_.descriptor(), data, static_cast<std::size_t>(wanted), at);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      shortened_ = true;
      return -1;
    }
    digestRead(data, at, got);
    if (progress_) progress_(at + got, size_);
    return got;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 public:
  // Whether the file ended before `size` bytes were read.
  bool shortened() const { return shortened_; }
  // After the request: reads that the network layer had already queued
  // find nothing, and touch neither the file nor the progress callback.
  void release() {
    released_ = true;
    progress_ = {};
  }
  // The SHA-1 of the bytes read, when they were read from 0 to `size`
  // without a gap; Qt rewinds to 0 when it sends the body again.
  QByteArray sentSha1() const { return digested_ == size_ ? digest_.result() : QByteArray(); }

 private:
  void digestRead(const char* data, qint64 at, qint64 length) {
    if (at == 0) {
      digest_.reset();
      digested_ = 0;
    }
    if (at > digested_ || at + length <= digested_) return;
    const qint64 fresh = at + length - digested_;
    digest_.addData(QByteArrayView(data + (digested_ - at), fresh));
    digested_ += fresh;
  }

  bool shortened_ = false;
  bool released_ = false;
  QCryptographicHash digest_{QCryptographicHash::Sha1};
  qint64 digested_ = 0;
  const ReadableFile& file_;
  qint64 size_;
  HttpProgress progress_;
};

// Kinds of failure as Qt names them, for the texts of transport_failure.h.
QNetworkReply::NetworkError networkErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return QNetworkReply::ConnectionRefusedError;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return QNetworkReply::HostNotFoundError;
    case CURLE_OPERATION_TIMEDOUT:
      return QNetworkReply::TimeoutError;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return QNetworkReply::SslHandshakeFailedError;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return QNetworkReply::RemoteHostClosedError;
    default:
      return QNetworkReply::ProtocolFailure;
  }
}

// A GET through libcurl: a 2xx body goes to the sink as it arrives, any
// other body into memory. The connect limit runs until the request goes
// out on a connection, then each byte received starts the silence limit
// afresh.
class CurlGet {
 public:
  CurlGet(const QUrl& url, const HttpHeaders& headers, HttpBodySink sink, HttpProgress progress)
      : url_(url), sink_(std::move(sink)), progress_(std::move(progress)), easy_(curl_easy_init()) {
    if (!easy_) throw std::bad_alloc();
    for (const auto& [name, value] : headers) {
      curl_slist* more = curl_slist_append(headers_, (name + ": " + value).constData());
      if (!more) throw std::bad_alloc();
      headers_ = more;
    }
    const QByteArray encoded = url.toEncoded();
    curl_easy_setopt(easy_, CURLOPT_URL, encoded.constData());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    // As Qt's layer, where this app sets no proxy: none from the environment either.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReadPiece);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlGet::onRequest);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlGet::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlGet::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    timer_.setSingleShot(true);
  }
  CurlGet(const CurlGet&) = delete;
  CurlGet& operator=(const CurlGet&) = delete;
  ~CurlGet() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  Task<HttpResponse> run(CurlLoop& loop, const HttpTimeLimits& limits, const std::stop_token& stop) {
    limits_ = limits;
    QObject::connect(&timer_, &QTimer::timeout, [this, &loop] {
      firedAfter_ = connected_ ? limits_.silence : limits_.connect;
      loop.abort(easy_);
    });
    bool stopped = false;
    const std::stop_callback abortOnStop(stop, [this, &loop, &stopped] {
      stopped = true;
      loop.abort(easy_);
    });
    if (stopped) throw Stopped();
    timer_.start(limits_.connect);
    const CURLcode code = co_await loop.perform(easy_);
    timer_.stop();
    if (stopped) throw Stopped();
    if (firedAfter_) {
      const double seconds = static_cast<double>(firedAfter_->count()) / 1000.0;
      throw HttpTimeout(noAnswerText(url_, connected_, seconds).toStdString());
    }
    if (!failure_.isEmpty()) throw HttpError(failure_.toStdString());
    if (code == CURLE_PARTIAL_FILE) throw HttpError(cutShortText(url_, received_, announced()).toStdString());
    if (code != CURLE_OK) {
      const bool unreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
      throw HttpError(transportFailureText(url_, networkErrorOf(code)).toStdString(),
                      unreachable ? HttpError::Kind::Unreachable : HttpError::Kind::Failed);
    }
    if (head_.statusCode == 0) throw HttpError(transportFailureText(url_, QNetworkReply::ProtocolFailure).toStdString());
    // A plain body of announced length must have arrived whole.
    if (announced() >= 0 && announced() != received_ && !encoded()) {
      throw HttpError(cutShortText(url_, received_, announced()).toStdString());
    }
    HttpResponse response;
    response.statusCode = head_.statusCode;
    response.headers = std::move(head_.headers);
    if (!response.isSuccess()) response.body = std::move(errorBody_);
    co_return response;
  }

 private:
  static constexpr long kReadPiece = 64 * 1024;
  static constexpr qsizetype kErrorBodyLimit = 64 * 1024;

  qint64 announced() const {
    const std::optional<QByteArray> length = head_.header("Content-Length");
    bool known = false;
    const qint64 value = length ? length->trimmed().toLongLong(&known) : -1;
    return known ? value : -1;
  }
  bool encoded() const {
    const QByteArray encoding = head_.header("Content-Encoding").value_or(QByteArray()).trimmed().toLower();
    return !encoding.isEmpty() && encoding != "identity";
  }

  void activity() {
    if (firedAfter_) return;
    connected_ = true;
    timer_.start(limits_.silence);
  }

  // The request goes out on an open connection.
  static int onRequest(void* self, char*, char*, int, int) {
    static_cast<CurlGet*>(self)->activity();
    return CURL_PREREQFUNC_OK;
  }

  // One line of a header block; a status line starts a new answer (after
  // an interim 1xx one).
  static size_t onHeader(char* data, size_t, size_t length, void* self) {
    auto* get = static_cast<CurlGet*>(self);
    get->activity();
    const QByteArrayView line = QByteArrayView(data, static_cast<qsizetype>(length)).trimmed();
    if (line.startsWith("HTTP/")) {
      get->head_.headers.clear();
      const QList<QByteArray> parts = line.toByteArray().split(' ');
      get->head_.statusCode = parts.size() > 1 ? parts[1].toInt() : 0;
      return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) get->head_.headers.emplace_back(line.first(colon).trimmed().toByteArray(),
                                                   line.sliced(colon + 1).trimmed().toByteArray());
    return length;
  }

  static size_t onBody(char* data, size_t, size_t length, void* self) {
    auto* get = static_cast<CurlGet*>(self);
    get->activity();
    const QByteArrayView bytes(data, static_cast<qsizetype>(length));
    get->received_ += bytes.size();
    if (!get->head_.isSuccess()) {
      get->errorBody_.append(bytes.first(std::min(bytes.size(), kErrorBodyLimit - get->errorBody_.size())));
    } else {
      try {
        get->sink_(get->head_, bytes);
      } catch (const std::exception& error) {
        get->failure_ = QString::fromStdString(error.what());
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (get->progress_) get->progress_(get->received_, get->announced());
    return length;
  }

  QUrl url_;
  HttpBodySink sink_;
  HttpProgress progress_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  HttpTimeLimits limits_;
  QTimer timer_;
  bool connected_ = false;
  std::optional<std::chrono::milliseconds> firedAfter_;
  HttpResponse head_;
  QByteArray errorBody_;
  QString failure_;
  qint64 received_ = 0;
};

QStringDecoder decoderForCharset(const QByteArray& charset) {
  const QByteArray name = charset.trimmed().toLower();
  if (name == "utf-8" || name == "utf8") return QStringDecoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  if (auto encoding = QStringConverter::encodingForName(name.constData()); encoding && *encoding != QStringConverter::System) {
    return QStringDecoder(*encoding, QStringConverter::Flag::Stateless);
  }
  return QStringDecoder(QStringConverter::Latin1);
}

// The charset parameter, or none. Parameter names are case-insensitive and
// values may be quoted.
std::optional<QByteArray> charsetOf(const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray parameter = parts[i].trimmed();
    const qsizetype equals = parameter.indexOf('=');
    if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset") continue;
    QByteArray value = parameter.mid(equals + 1).trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.mid(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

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
    if (std::any_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7f; })) {
      throw HttpError("the answer body is not valid US-ASCII");
    }
    return QString::fromLatin1(body);
  }
  QStringDecoder decoder = decoderForCharset(name);
  QString text = decoder.decode(body);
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
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 86'400) return;
    limit = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
  };
  read("FERROLYN_HTTP_CONNECT_LIMIT_SECONDS", limits.connect);
  read("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", limits.silence);
  return limits;
}

// As many syncs at once as transfers may run.
constexpr int kMostCommitsAtOnce = 16;

HttpClient::HttpClient(HttpTimeLimits limits) : limits_(limits), curl_(std::make_unique<CurlLoop>()) {
  commits_.setMaxThreadCount(kMostCommitsAtOnce);
  manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_.setCookieJar(nullptr);
}

HttpClient::~HttpClient() = default;

Task<HttpResponse> HttpClient::get(QUrl url, HttpHeaders headers, std::stop_token stop) {
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  co_return co_await finish(ReplyPtr(manager_.get(makeRequest(url, headers))), limits_, std::move(stop));
}

Task<HttpResponse> HttpClient::post(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers,
                                    std::stop_token stop) {
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  QNetworkRequest request = makeRequest(url, headers);
  request.setRawHeader("Content-Type", contentType);
  co_return co_await finish(ReplyPtr(manager_.post(request, body)), limits_, std::move(stop));
}

Task<HttpResponse> HttpClient::put(QUrl url, QByteArray body, QByteArray contentType, HttpHeaders headers,
                                   HttpProgress progress, std::stop_token stop) {
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  QNetworkRequest request = makeRequest(url, headers);
  request.setRawHeader("Content-Type", contentType);
  ReplyPtr reply(manager_.put(request, body));
  if (progress) QObject::connect(reply.get(), &QNetworkReply::uploadProgress, reply.get(), std::move(progress));
  co_return co_await finish(std::move(reply), limits_, std::move(stop));
}

Task<HttpResponse> HttpClient::putFile(QUrl url, const ReadableFile& file, qint64 size, QByteArray contentType,
                                       HttpHeaders headers, HttpProgress progress, std::stop_token stop) {
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  // Qt's own upload progress arrives late or not at all for fast peers, so
  // progress follows what the network layer has taken from the file.
  Watchdog watchdog(limits_);
  // The reply owns the body: a reply cut off midway (a stop, a time limit)
  // may still ask for bytes on a later turn of the loop, after this
  // coroutine has ended.
  QNetworkRequest request = makeRequest(url, headers);
  request.setRawHeader("Content-Type", contentType);
  request.setHeader(QNetworkRequest::ContentLengthHeader, size);
  auto* body = new FileSlice(file, size, [&watchdog, progress = std::move(progress)](qint64 done, qint64 total) {
    watchdog.activity();
    if (progress) progress(done, total);
  });
  body->open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  ReplyPtr reply(manager_.put(request, body));
  body->setParent(reply.get());
  struct ReleaseOnEnd {
    FileSlice* body;
    ~ReleaseOnEnd() { body->release(); }
  } releaseOnEnd{body};
  const FileSlice& source = *body;
  watchdog.watch(reply.get());
  co_await finished(reply.get(), watchdog, std::move(stop));
  if (source.shortened()) {
    throw HttpError(QStringLiteral("Die Datei %1 wurde während des Uploads kürzer.").arg(file.path()).toStdString());
  }
  HttpResponse response = answerOf(reply.get());
  response.sentSha1 = source.sentSha1();
  co_return response;
}

Task<HttpResponse> HttpClient::getToFile(QUrl url, AnchoredWrite& target, HttpHeaders headers, HttpProgress progress,
                                         std::stop_token stop) {
  // Whatever ends the transfer early, no temporary file stays behind.
  struct DiscardUnlessCommitted {
    AnchoredWrite& target;
    ~DiscardUnlessCommitted() { target.discard(); }
  } guard{target};
  HttpBodySink write = [&target](const HttpResponse&, QByteArrayView bytes) { target.write(bytes); };
  HttpResponse response =
      co_await getStreamed(std::move(url), std::move(write), std::move(headers), std::move(progress), stop);
  if (response.isSuccess()) co_await commitOnWorker(target);
  co_return response;
}

Task<HttpResponse> HttpClient::getStreamed(QUrl url, HttpBodySink sink, HttpHeaders headers, HttpProgress progress,
                                           std::stop_token stop) {
  const HostSlots::Slot slot = co_await slots_.take(url, stop);
  requireHttpUrl(url);
  CurlGet get(url, headers, std::move(sink), std::move(progress));
  co_return co_await get.run(*curl_, limits_, stop);
}

// Nothing else touches `target` until the awaiting coroutine resumes.
Task<void> HttpClient::commitOnWorker(AnchoredWrite& target) {
  auto commit = onWorker([&target] { target.commit(); }, &commits_);
  co_await commit;
}
