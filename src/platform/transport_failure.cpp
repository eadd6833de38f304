/*
 * Turns network failures into German sentences for the user, each naming the server by host and,
 * if given, port. The functions only build text from their arguments and keep no state.
 */
#include "platform/transport_failure.h"

namespace {

// QUrl::port() returns -1 when the URL names no port, so the host stands alone; with port 8443 the
// result is "host:8443".
QString serverOf(const QUrl& url) {
  return url.port() < 0 ? url.host() : url.host() + u':' + QString::number(url.port());
}

}  // namespace

QString transportFailureText(const QUrl& url, QNetworkReply::NetworkError error) {
  const QString server = serverOf(url);
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      return QStringLiteral("Der Server %1 lehnt die Verbindung ab.").arg(server);
    case QNetworkReply::HostNotFoundError:
      return QStringLiteral("Der Server %1 wurde nicht gefunden.").arg(server);
    case QNetworkReply::TimeoutError:
      return QStringLiteral("Die Verbindung zu %1 hat zu lange gedauert.").arg(server);
    case QNetworkReply::SslHandshakeFailedError:
      return QStringLiteral("Die sichere Verbindung zu %1 ist fehlgeschlagen.").arg(server);
    // These errors share one text, that of an interrupted connection. Codes not listed in the
    // switch get the general failure text.
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::OperationCanceledError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionClosedError:
      return QStringLiteral("Die Verbindung zu %1 wurde unterbrochen.").arg(server);
    default:
      return QStringLiteral("Die Verbindung zu %1 ist fehlgeschlagen.").arg(server);
  }
}

QString cutShortText(const QUrl& url, qint64 received, qint64 announced) {
  return QStringLiteral("Die Verbindung zu %1 wurde unterbrochen: %2 von %3 Bytes kamen an.")
      .arg(serverOf(url))
      .arg(received)
      .arg(announced);
}

QString wrongPartText(const QUrl& url) {
  return QStringLiteral("Der Server %1 schickte nicht den erbetenen Teil der Datei.").arg(serverOf(url));
}

QString noAnswerText(const QUrl& url, bool connected, double seconds) {
  // The "%1" in this text is its own placeholder, filled by what.arg(seconds) before the result
  // goes into "%2" of the outer sentence: 30 seconds while connected gives "30 s lang kam kein
  // Byte".
  const QString what = connected ? QStringLiteral("%1 s lang kam kein Byte") : QStringLiteral("keine Verbindung nach %1 s");
  return QStringLiteral("Der Server %1 antwortet nicht: %2.").arg(serverOf(url), what.arg(seconds));
}
