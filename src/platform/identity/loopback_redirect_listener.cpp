/*
 * Runs a small HTTP server for a single sign-in and turns the browser's redirect into a code or an
 * exception. Bytes gather per socket in pending_ until a request is complete; handleRequest() then
 * judges it, answer() sends a page and lets the socket go, and finish() records the outcome. The
 * time limit and cancel() end in finish() too, and the first outcome stays. Call start() before
 * redirectUri(), since the port is known only once the server listens.
 */
#include "platform/identity/loopback_redirect_listener.h"

#include <QHostAddress>
#include <QTcpSocket>

#include "core/awaitables.h"

namespace {

constexpr qsizetype kMaxHeadBytes = 8 * 1024;
constexpr qsizetype kMaxBodyBytes = 64 * 1024;
const QByteArray kRedirectPath = QByteArrayLiteral("/oauth2redirect");

// Values of an application/x-www-form-urlencoded text (a query or a form
// body); the first of repeated names counts.
QHash<QString, QString> formValues(const QByteArray& encoded) {
  // A name without '=' gets an empty value, and only the first '=' splits, so "a=b=c" gives a the
  // value "b=c".
  QHash<QString, QString> values;
  for (const QByteArray& pair : encoded.split('&')) {
    if (pair.isEmpty()) continue;
    const qsizetype eq = pair.indexOf('=');
    // '+' becomes a space before the percent decoding, so an escaped plus survives: "a%2Bb+c"
    // yields "a+b c".
    auto decode = [](QByteArray part) {
      return QString::fromUtf8(QByteArray::fromPercentEncoding(part.replace('+', ' ')));
    };
    const QString name = decode(eq < 0 ? pair : pair.left(eq));
    if (!values.contains(name)) values.insert(name, eq < 0 ? QString() : decode(pair.mid(eq + 1)));
  }
  return values;
}

std::optional<QByteArray> headerValue(const QList<QByteArray>& headerLines, QByteArrayView name) {
  for (const QByteArray& line : headerLines) {
    const qsizetype colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) {
      return line.mid(colon + 1).trimmed();
    }
  }
  return std::nullopt;
}

// Denials by the user at the provider, as Google and Apple report them.
bool isDenial(const QString& error) {
  return error == u"access_denied" || error == u"user_cancelled_authorize";
}

}  // namespace

LoopbackRedirectListener::LoopbackRedirectListener(QString expectedState, QObject* parent)
    : QObject(parent), expectedState_(std::move(expectedState)) {
  timeLimit_.setSingleShot(true);
  connect(&timeLimit_, &QTimer::timeout, this, [this] {
    finish(std::nullopt, std::make_exception_ptr(AuthorizationCanceled(
                             QStringLiteral("sign-in canceled: no answer from the browser within %1 s")
                                 .arg(timeLimit_.interval() / 1000)
                                 .toStdString())));
  });
  connect(&server_, &QTcpServer::newConnection, this, &LoopbackRedirectListener::acceptConnections);
}

LoopbackRedirectListener::~LoopbackRedirectListener() {
  for (QTcpSocket* socket : pending_.keys()) socket->abort();
}

void LoopbackRedirectListener::start(std::chrono::milliseconds timeLimit) {
  // Port 0 lets the system choose a free port. A failure throws before the clock starts.
  if (!server_.listen(QHostAddress::LocalHost, 0)) {
    throw AuthorizationFailed(
        QStringLiteral("cannot listen on 127.0.0.1 for the sign-in answer: %1").arg(server_.errorString()).toStdString());
  }
  timeLimit_.start(timeLimit);
}

QString LoopbackRedirectListener::redirectUri() const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(QString::fromLatin1(kRedirectPath));
}

quint16 LoopbackRedirectListener::port() const { return server_.serverPort(); }

Task<QString> LoopbackRedirectListener::code() {
  // The flag covers an outcome that came before this call, whose signal would be missed. finish()
  // is given either an error or a code, so code_ is set whenever error_ is not.
  if (!finished_) co_await nextSignal(this, &LoopbackRedirectListener::finished);
  if (error_) std::rethrow_exception(error_);
  co_return *code_;
}

void LoopbackRedirectListener::acceptConnections() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    pending_.insert(socket, {});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
      if (pending_.remove(socket)) socket->deleteLater();
    });
  }
}

void LoopbackRedirectListener::readFrom(QTcpSocket* socket) {
  auto it = pending_.find(socket);
  if (it == pending_.end()) return;
  QByteArray& buffer = *it;
  buffer += socket->readAll();

  const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) {
    // Bounds what is kept for a client that never ends its head: 8192 bytes without a blank line
    // still wait, 8193 get 431.
    if (buffer.size() > kMaxHeadBytes) answer(socket, 431, QStringLiteral("Ungültige Anfrage"), QString());
    return;
  }
  const QByteArray head = buffer.left(headEnd);
  const auto lines = head.split('\n');
  // A missing or unreadable length counts as 0, so such a request is handled with an empty body.
  const qint64 length = headerValue(lines, "Content-Length").value_or("0").toLongLong();
  if (length < 0 || length > kMaxBodyBytes) {
    answer(socket, 413, QStringLiteral("Ungültige Anfrage"), QString());
    return;
  }
  // The 4 is the CR LF CR LF that ends the head. With headEnd at 120 and a length of 50, handling
  // starts once 174 bytes are there; until then the next readyRead adds to the buffer.
  if (buffer.size() - headEnd - 4 < length) return;
  handleRequest(socket, head, buffer.mid(headEnd + 4, length));
}

void LoopbackRedirectListener::handleRequest(QTcpSocket* socket, const QByteArray& head, const QByteArray& body) {
  const auto lines = head.split('\n');
  const auto requestLine = lines.first().trimmed().split(' ');
  if (requestLine.size() != 3) {
    answer(socket, 400, QStringLiteral("Ungültige Anfrage"), QString());
    return;
  }
  const QByteArray& method = requestLine[0];
  const QByteArray& target = requestLine[1];
  const qsizetype questionMark = target.indexOf('?');
  const QByteArray path = questionMark < 0 ? target : target.left(questionMark);
  if (path != kRedirectPath || (method != "GET" && method != "POST")) {
    answer(socket, 404, QStringLiteral("Nicht gefunden"), QString());
    return;
  }

  // Apple answers with a form POST, Google with a query.
  const QHash<QString, QString> values =
      method == "POST" ? formValues(body) : formValues(questionMark < 0 ? QByteArray() : target.mid(questionMark + 1));
  // Checked before error and code are read, so a request without the right state cannot end the
  // wait, not even by reporting an error. A missing state reads as empty and would equal an empty
  // expectedState_, hence the last test.
  if (finished_ || values.value(QStringLiteral("state")) != expectedState_ || expectedState_.isEmpty()) {
    answer(socket, 400, QStringLiteral("Ungültige Anmeldeanfrage"),
           QStringLiteral("Diese Anfrage gehört zu keiner laufenden Anmeldung bei Ferrolyn."));
    return;
  }

  const QString error = values.value(QStringLiteral("error"));
  const QString code = values.value(QStringLiteral("code"));
  if (isDenial(error)) {
    // answer() has to come before finish(), here and below: it takes this socket out of pending_,
    // and finish() aborts the sockets still in there, which would lose the page.
    answer(socket, 200, QStringLiteral("Anmeldung abgebrochen"),
           QStringLiteral("Du kannst dieses Fenster schließen und zu Ferrolyn zurückkehren."));
    finish(std::nullopt, std::make_exception_ptr(AuthorizationCanceled(
                             QStringLiteral("sign-in canceled by the user (%1)").arg(error).toStdString())));
  } else if (!error.isEmpty() || code.isEmpty()) {
    // Also reached with neither an error nor a code, which is reported as "no code". The
    // provider's text is cut to 64 characters.
    answer(socket, 200, QStringLiteral("Anmeldung fehlgeschlagen"),
           QStringLiteral("Du kannst dieses Fenster schließen und es in Ferrolyn erneut versuchen."));
    finish(std::nullopt, std::make_exception_ptr(AuthorizationFailed(
                             QStringLiteral("authorization failed (%1)")
                                 .arg(error.isEmpty() ? QStringLiteral("no code") : error.left(64))
                                 .toStdString())));
  } else {
    answer(socket, 200, QStringLiteral("Anmeldung abgeschlossen"),
           QStringLiteral("Du kannst dieses Fenster schließen und zu Ferrolyn zurückkehren."));
    finish(code, nullptr);
  }
}

void LoopbackRedirectListener::answer(QTcpSocket* socket, int status, const QString& heading, const QString& text) {
  static const QHash<int, QByteArray> reasons{{200, "OK"},          {400, "Bad Request"},
                                              {404, "Not Found"},   {413, "Payload Too Large"},
                                              {431, "Request Header Fields Too Large"}};
  // The page is encoded before its size is taken, as Content-Length counts bytes and an umlaut
  // takes two in UTF-8.
  const QByteArray page = QStringLiteral(
                              "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Ferrolyn</title>"
                              "</head><body style=\"font-family:sans-serif;margin:3em\"><h1>%1</h1><p>%2</p></body></html>")
                              .arg(heading.toHtmlEscaped(), text.toHtmlEscaped())
                              .toUtf8();
  QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasons.value(status) + "\r\n";
  response += "Content-Type: text/html; charset=utf-8\r\n";
  response += "Content-Length: " + QByteArray::number(page.size()) + "\r\n";
  response += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  response += page;

  // The socket leaves our care: it closes once the page is out and frees
  // itself, even when this listener is gone by then.
  pending_.remove(socket);
  // Drops the handlers bound to this listener, then the parent: a socket from
  // nextPendingConnection() is a child of the server and would be destroyed with it.
  socket->disconnect(this);
  socket->setParent(nullptr);
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // Upper limit for a browser that does not take the page or close its side. The socket is the
  // timer's context, so nothing runs if it has been deleted earlier.
  QTimer::singleShot(10'000, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  socket->write(response);
  socket->disconnectFromHost();
}

void LoopbackRedirectListener::cancel() {
  finish(std::nullopt, std::make_exception_ptr(AuthorizationCanceled("sign-in canceled by the user")));
}

void LoopbackRedirectListener::finish(std::optional<QString> code, std::exception_ptr error) {
  // Keeps the first outcome: a cancel() or a timeout after the code has arrived changes nothing.
  if (finished_) return;
  finished_ = true;
  code_ = std::move(code);
  error_ = error;
  timeLimit_.stop();
  server_.close();
  for (QTcpSocket* socket : pending_.keys()) socket->abort();
  // Comes last, because a waiting code() reads error_ and code_ once this signal arrives.
  Q_EMIT finished();
}
