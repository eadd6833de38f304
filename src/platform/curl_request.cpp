#include "platform/curl_request.h"

#include <QNetworkReply>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/stop.h"
#include "platform/curl_loop.h"
#include "platform/transport_failure.h"

namespace {

// Pieces read from a socket or a file at a time.
constexpr long kPiece = 64 * 1024;
// An answer body is taken at most this much per turn of the loop, kept in
// memory or handed to a sink (which may read it as it comes); what arrives
// meanwhile waits in curl for the next turn. A list sink spends about 4 ms
// on 256 KiB; at 1 MiB a turn the loop stalled up to 73 ms while a digest
// and a scan shared the two cores.
constexpr qint64 kMostPerTurn = qint64{256} << 10;
// Room set aside at once for an answer body of announced length, with a few
// bytes more that a reader may read past the text; a larger one grows as it
// arrives.
constexpr qint64 kMostReserved = qint64{256} << 20;
constexpr qint64 kBodySpare = 64;
// A refusal's body beside a body that streams elsewhere: enough for any
// error text.
constexpr qsizetype kMostErrorBody = 64 * 1024;

// Only http and https: these URLs may come from a peer, and a "file:" URL
// must never read or write a local file.
void requireHttpUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    throw HttpError(QStringLiteral("not an http or https URL: %1")
                        .arg(url.adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString())
                        .toStdString());
  }
}

// Kinds of failure as the texts of transport_failure.h name them.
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

void append(curl_slist*& list, const QByteArray& line) {
  curl_slist* more = curl_slist_append(list, line.constData());
  if (!more) throw std::bad_alloc();
  list = more;
}

}  // namespace

CurlRequest::CurlRequest(const QUrl& url, QByteArray method, HttpHeaders headers)
    : url_(url), method_(std::move(method)), headers_(std::move(headers)) {
  requireHttpUrl(url_);
  easy_ = curl_easy_init();
  if (!easy_) throw std::bad_alloc();
  silence_.setSingleShot(true);
  nextTurn_.setSingleShot(true);
  nextTurn_.setInterval(0);
  QObject::connect(&nextTurn_, &QTimer::timeout, [this] {
    takenThisTurn_ = 0;
    if (!paused_ || !running_) return;
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  });
}

CurlRequest::~CurlRequest() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
}

void CurlRequest::sendBytes(QByteArray body, const QByteArray& contentType) {
  source_.emplace();
  source_->size = body.size();
  source_->bytes = std::move(body);
  headers_.emplace_back("Content-Type", contentType);
}

void CurlRequest::sendFile(const ReadableFile& file, qint64 size, const QByteArray& contentType) {
  source_.emplace();
  source_->file = &file;
  source_->size = size;
  headers_.emplace_back("Content-Type", contentType);
}

void CurlRequest::streamTo(HttpBodySink sink) { sink_ = std::move(sink); }

void CurlRequest::follow(HttpProgress progress) { progress_ = std::move(progress); }

Task<HttpResponse> CurlRequest::run(CurlLoop& loop, const HttpTimeLimits& limits, const std::stop_token& stop) {
  limits_ = limits;
  for (const auto& [name, value] : headers_) {
    // A caller that names encodings gets the answer decoded: curl sends the
    // header itself then and undoes what the server applied. Without it the
    // bytes arrive as the server holds them.
    if (name.compare("Accept-Encoding", Qt::CaseInsensitive) == 0) {
      curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, value.constData());
      continue;
    }
    // curl drops a header given as "Name:"; "Name;" sends it empty.
    append(headerList_, value.isEmpty() ? name + ';' : name + ": " + value);
  }
  // No wait for a "100 Continue" before a body.
  append(headerList_, "Expect:");
  const QByteArray address = url_.toEncoded();
  curl_easy_setopt(easy_, CURLOPT_URL, address.constData());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  // This app sets no proxy: none from the environment either.
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kPiece);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &CurlRequest::onRequest);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlRequest::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlRequest::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (source_) {
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlRequest::onRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &CurlRequest::onSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kPiece);
    if (method_ == "POST") {
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source_->size));
    } else {
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source_->size));
    }
  }
  if (method_ != "GET" && method_ != "POST" && method_ != "PUT") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.constData());
  }

  QObject::connect(&silence_, &QTimer::timeout, [this, &loop] {
    firedAfter_ = connected_ ? limits_.silence : limits_.connect;
    loop.abort(easy_);
  });
  bool stopped = false;
  const std::stop_callback abortOnStop(stop, [this, &loop, &stopped] {
    stopped = true;
    loop.abort(easy_);
  });
  if (stopped) throw Stopped();
  silence_.start(limits_.connect);
  running_ = true;
  const CURLcode code = co_await loop.perform(easy_);
  running_ = false;
  silence_.stop();
  nextTurn_.stop();
  if (stopped) throw Stopped();
  if (firedAfter_) {
    const double seconds = static_cast<double>(firedAfter_->count()) / 1000.0;
    throw HttpTimeout(noAnswerText(url_, connected_, seconds).toStdString());
  }
  if (!failure_.isEmpty()) throw HttpError(failure_.toStdString());
  if (code == CURLE_PARTIAL_FILE) throw HttpError(cutShortText(url_, received_, announced()).toStdString());
  if (code != CURLE_OK) fail(code);
  if (head_.statusCode == 0) throw HttpError(transportFailureText(url_, QNetworkReply::ProtocolFailure).toStdString());
  // A plain body of announced length must have arrived whole.
  if (announced() >= 0 && announced() != received_ && !encoded()) {
    throw HttpError(cutShortText(url_, received_, announced()).toStdString());
  }
  HttpResponse response;
  response.statusCode = head_.statusCode;
  response.headers = std::move(head_.headers);
  response.body = std::move(body_);
  if (source_ && source_->file && source_->digested == source_->size) response.sentSha1 = source_->digest.result();
  co_return response;
}

void CurlRequest::fail(CURLcode code) const {
  const bool unreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
  throw HttpError(transportFailureText(url_, networkErrorOf(code)).toStdString(),
                  unreachable ? HttpError::Kind::Unreachable : HttpError::Kind::Failed);
}

qint64 CurlRequest::announced() const {
  const std::optional<QByteArray> length = head_.header("Content-Length");
  bool known = false;
  const qint64 value = length ? length->trimmed().toLongLong(&known) : -1;
  return known ? value : -1;
}

bool CurlRequest::encoded() const {
  const QByteArray encoding = head_.header("Content-Encoding").value_or(QByteArray()).trimmed().toLower();
  return !encoding.isEmpty() && encoding != "identity";
}

void CurlRequest::activity() {
  if (firedAfter_) return;
  connected_ = true;
  silence_.start(limits_.silence);
}

// The request goes out on an open connection.
int CurlRequest::onRequest(void* self, char*, char*, int, int) {
  static_cast<CurlRequest*>(self)->activity();
  return CURL_PREREQFUNC_OK;
}

// One line of a header block; a status line starts a new answer (after an
// interim 1xx one).
size_t CurlRequest::onHeader(char* data, size_t, size_t length, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  request->activity();
  const QByteArrayView line = QByteArrayView(data, static_cast<qsizetype>(length)).trimmed();
  if (line.startsWith("HTTP/")) {
    request->head_.headers.clear();
    const QList<QByteArray> parts = line.toByteArray().split(' ');
    request->head_.statusCode = parts.size() > 1 ? parts[1].toInt() : 0;
    return length;
  }
  const qsizetype colon = line.indexOf(':');
  if (colon > 0) {
    request->head_.headers.emplace_back(line.first(colon).trimmed().toByteArray(),
                                        line.sliced(colon + 1).trimmed().toByteArray());
  }
  return length;
}

size_t CurlRequest::onBody(char* data, size_t, size_t length, void* self) {
  return static_cast<CurlRequest*>(self)->take(QByteArrayView(data, static_cast<qsizetype>(length)));
}

size_t CurlRequest::take(QByteArrayView bytes) {
  const bool streams = sink_ && head_.isSuccess();
  // Taking a body of many megabytes at once would hold up the loop: curl
  // reads while the socket has more, up to a hundred pieces in one go.
  if (takenThisTurn_ >= kMostPerTurn) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  takenThisTurn_ += bytes.size();
  if (!nextTurn_.isActive()) nextTurn_.start();
  activity();
  received_ += bytes.size();
  if (streams) {
    try {
      sink_(head_, bytes);
    } catch (const std::exception& error) {
      failure_ = QString::fromStdString(error.what());
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (sink_) {
    body_.append(bytes.first(std::min(bytes.size(), kMostErrorBody - body_.size())));
  } else {
    if (body_.isEmpty() && announced() > 0) body_.reserve(std::min(announced(), kMostReserved) + kBodySpare);
    body_.append(bytes);
  }
  // A decoded body's length is not the announced one.
  if (progress_ && !source_) progress_(received_, encoded() ? -1 : announced());
  return bytes.size();
}

size_t CurlRequest::onRead(char* data, size_t size, size_t count, void* self) {
  auto* request = static_cast<CurlRequest*>(self);
  Source& source = *request->source_;
  const qint64 wanted = std::min(static_cast<qint64>(size * count), source.size - source.at);
  if (wanted <= 0) return 0;
  qint64 got = wanted;
  if (source.file) {
    ssize_t read = 0;
    do {
      read = ::pread(source.file->descriptor(), data, static_cast<std::size_t>(wanted), source.at);
    } while (read < 0 && errno == EINTR);
    if (read <= 0) {
      request->failure_ = QStringLiteral("Die Datei %1 wurde während des Uploads kürzer.").arg(source.file->path());
      return CURL_READFUNC_ABORT;
    }
    got = read;
    // The SHA-1 of what was sent, when it went in one pass from 0 on.
    if (source.at == 0) {
      source.digest.reset();
      source.digested = 0;
    }
    if (source.at == source.digested) {
      source.digest.addData(QByteArrayView(data, got));
      source.digested += got;
    }
  } else {
    std::memcpy(data, source.bytes.constData() + source.at, static_cast<std::size_t>(got));
  }
  source.at += got;
  request->activity();
  if (request->progress_) request->progress_(source.at, source.size);
  return static_cast<size_t>(got);
}

int CurlRequest::onSeek(void* self, curl_off_t offset, int origin) {
  Source& source = *static_cast<CurlRequest*>(self)->source_;
  if (origin != SEEK_SET || offset < 0 || offset > source.size) return CURL_SEEKFUNC_FAIL;
  source.at = offset;
  return CURL_SEEKFUNC_OK;
}
