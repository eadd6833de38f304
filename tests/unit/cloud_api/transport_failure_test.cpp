/*
 * Checks the German texts for failed transfers: which kind of failure gets which sentence, and
 * that the URL adds only its host and port. Path and query of a signed URL grant access, so they
 * must not reach a message. The last test provokes a real refusal and expects HttpClient to report
 * the same sentence.
 */
#include <QTcpServer>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/transport_failure.h"

namespace {

// Port, escaped path and the marker GEHEIM in the query make anything beyond the server's name
// easy to find in a text.
const QUrl kSignedUrl(QStringLiteral("https://blob.example.org:8443/container/a%20b.txt?sig=GEHEIM&se=2026"));

TEST(TransportFailureText, NamesTheKindInGermanAndOnlyTheServer) {
  // A closed and a cancelled connection share one sentence. The proxy error stands for kinds
  // without a sentence of their own and gets the general one.
  const struct {
    QNetworkReply::NetworkError error;
    QString text;
  } cases[] = {
      {QNetworkReply::ConnectionRefusedError, "Der Server blob.example.org:8443 lehnt die Verbindung ab."},
      {QNetworkReply::HostNotFoundError, "Der Server blob.example.org:8443 wurde nicht gefunden."},
      {QNetworkReply::TimeoutError, "Die Verbindung zu blob.example.org:8443 hat zu lange gedauert."},
      {QNetworkReply::SslHandshakeFailedError, "Die sichere Verbindung zu blob.example.org:8443 ist fehlgeschlagen."},
      {QNetworkReply::RemoteHostClosedError, "Die Verbindung zu blob.example.org:8443 wurde unterbrochen."},
      {QNetworkReply::OperationCanceledError, "Die Verbindung zu blob.example.org:8443 wurde unterbrochen."},
      {QNetworkReply::ProxyNotFoundError, "Die Verbindung zu blob.example.org:8443 ist fehlgeschlagen."},
  };
  for (const auto& row : cases) {
    const QString text = transportFailureText(kSignedUrl, row.error);
    EXPECT_EQ(text, row.text);
  }
  // The flag tells the two silences apart: true means connected but no byte came, false means no
  // connection came about. Seconds print as "60" and "0.5", without needless decimals.
  const QString texts[] = {cutShortText(kSignedUrl, 10, 4096), noAnswerText(kSignedUrl, true, 60),
                           noAnswerText(kSignedUrl, false, 0.5)};
  EXPECT_EQ(texts[0], "Die Verbindung zu blob.example.org:8443 wurde unterbrochen: 10 von 4096 Bytes kamen an.");
  EXPECT_EQ(texts[1], "Der Server blob.example.org:8443 antwortet nicht: 60 s lang kam kein Byte.");
  EXPECT_EQ(texts[2], "Der Server blob.example.org:8443 antwortet nicht: keine Verbindung nach 0.5 s.");
  for (const QString& text : texts) {
    EXPECT_FALSE(text.contains(QLatin1String("GEHEIM")) || text.contains(QLatin1String("container"))) << text.toStdString();
  }
  // Without a port in the URL the text names none, not even the default one.
  EXPECT_EQ(transportFailureText(QUrl(QStringLiteral("https://api.example.org/x")), QNetworkReply::HostNotFoundError),
            "Der Server api.example.org wurde nicht gefunden.");
}

TEST(TransportFailureText, IsWhatARefusedRequestReports) {
  // A port that was just free: nothing listens there.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  // Read before close, since a server that no longer listens reports port 0.
  const quint16 port = probe.serverPort();
  probe.close();

  HttpClient client;
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/api/auth/firebase-session?token=GEHEIM").arg(port));
  try {
    runSync(client.get(url));
    ADD_FAILURE() << "a request to a closed port succeeded";
  } catch (const HttpError& error) {
    // The comparison is exact, so it also shows that the token in the query stays out of the
    // message.
    EXPECT_EQ(QString::fromUtf8(error.what()), QStringLiteral("Der Server 127.0.0.1:%1 lehnt die Verbindung ab.").arg(port));
  }
}

}  // namespace
