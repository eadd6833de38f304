/*
 * Drives a local HTTP listener that waits for the browser redirect at the end of an OAuth sign-in.
 * A test starts the listener, sends it real requests over the loopback interface and then awaits
 * its outcome, which is either a code or one of two exception types. The requests' responses and
 * that outcome are gathered in one record, so the page shown to the user and the result given to
 * the program can be checked together. The listener has to be started before its port is read, as
 * the request addresses are built from that port.
 */
#include <gtest/gtest.h>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/identity/loopback_redirect_listener.h"

namespace {

using namespace std::chrono_literals;

const QString kState = QStringLiteral("state-xyz");

// What one run produced: responses in the order of the visits, then either a code or a failure
// text. The canceled flag separates a user who backed out from a provider error, since both fill
// the failure text.
struct Exchange {
  std::vector<HttpResponse> responses;
  QString code;
  QString failure;
  bool canceled = false;
};

struct Visit {
  QByteArray method = "GET";
  QString pathAndQuery;
  QByteArray formBody = {};
};

// Sends the visits one after another, then waits for the listener's outcome.
Task<Exchange> visit(LoopbackRedirectListener* listener, HttpClient* http, std::vector<Visit> visits) {
  Exchange exchange;
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(listener->port());
  for (const Visit& v : visits) {
    const QUrl url(base + v.pathAndQuery);
    // The comparison is with POST only; any other method text is sent as a GET and its form body
    // is ignored.
    if (v.method == "POST") {
      exchange.responses.push_back(co_await http->post(url, v.formBody, "application/x-www-form-urlencoded"));
    } else {
      exchange.responses.push_back(co_await http->get(url));
    }
  }
  try {
    // Awaited only after the last response has arrived, so the listener must keep an outcome that
    // was settled before anyone asked for it.
    exchange.code = co_await listener->code();
  } catch (const AuthorizationCanceled& error) {
    exchange.canceled = true;
    exchange.failure = QString::fromUtf8(error.what());
  } catch (const AuthorizationFailed& error) {
    exchange.failure = QString::fromUtf8(error.what());
  }
  co_return exchange;
}

class LoopbackRedirectListenerTest : public ::testing::Test {
 protected:
  // Starts the listener before the coroutine is created, because the coroutine reads the port. The
  // generous default limit keeps timeouts out of tests that are not about them.
  Exchange run(std::vector<Visit> visits, std::chrono::milliseconds timeLimit = 60s) {
    listener.start(timeLimit);
    return runSync(visit(&listener, &http, std::move(visits)));
  }
  LoopbackRedirectListener listener{kState};
  HttpClient http;
};

TEST_F(LoopbackRedirectListenerTest, RedirectUriIsLoopbackWithAnEphemeralPort) {
  listener.start(60s);
  EXPECT_NE(listener.port(), 0);
  EXPECT_EQ(listener.redirectUri(), QStringLiteral("http://127.0.0.1:%1/oauth2redirect").arg(listener.port()));
}

TEST_F(LoopbackRedirectListenerTest, AcceptsTheRedirectWithTheExpectedStateAndAnswersInGerman) {
  // Covers both decodings of a query value: %2F becomes "/", %2B becomes "+", and a bare "+"
  // becomes a blank, so "4%2F0Ab%2Bc+d" yields "4/0Ab+c d".
  const Exchange exchange = run({{"GET", QStringLiteral("/oauth2redirect?state=state-xyz&code=4%2F0Ab%2Bc+d")}});
  EXPECT_EQ(exchange.code, QStringLiteral("4/0Ab+c d"));
  ASSERT_EQ(exchange.responses.size(), 1u);
  EXPECT_EQ(exchange.responses[0].statusCode, 200);
  EXPECT_TRUE(exchange.responses[0].text().contains(QStringLiteral("Anmeldung abgeschlossen")));
  EXPECT_TRUE(exchange.responses[0].text().contains(QStringLiteral("Du kannst dieses Fenster schließen")));
}

// The fields arrive in the body, in another order than in the query test and with an additional
// user field that must not get in the way.
TEST_F(LoopbackRedirectListenerTest, AcceptsAFormPost) {
  const Exchange exchange =
      run({{"POST", QStringLiteral("/oauth2redirect"), "code=c-123&state=state-xyz&user=%7B%22name%22%3A1%7D"}});
  EXPECT_EQ(exchange.code, QStringLiteral("c-123"));
}

TEST_F(LoopbackRedirectListenerTest, RejectsWrongStateAndOtherPathsAndKeepsWaiting) {
  // In order: a wrong state, no state at all, a different path, and the genuine redirect. The
  // first three must leave the wait open, or the fourth would find no listener.
  const Exchange exchange = run({
      {"GET", QStringLiteral("/oauth2redirect?state=forged&code=evil")},
      {"GET", QStringLiteral("/oauth2redirect?code=evil")},
      {"GET", QStringLiteral("/favicon.ico")},
      {"GET", QStringLiteral("/oauth2redirect?state=state-xyz&code=good")},
  });
  ASSERT_EQ(exchange.responses.size(), 4u);
  EXPECT_EQ(exchange.responses[0].statusCode, 400);
  EXPECT_TRUE(exchange.responses[0].text().contains(QStringLiteral("Ungültige Anmeldeanfrage")));
  EXPECT_EQ(exchange.responses[1].statusCode, 400);
  EXPECT_EQ(exchange.responses[2].statusCode, 404);
  EXPECT_EQ(exchange.responses[3].statusCode, 200);
  EXPECT_EQ(exchange.code, QStringLiteral("good"));
}

// Sends the correct state, so a refusal cannot be blamed on the state check. An HTTP reply of any
// status counts as answered; only a transport-level HttpError means the port is closed.
Task<QString> secondVisit(HttpClient* http, quint16 port) {
  try {
    const HttpResponse response =
        co_await http->get(QUrl(QStringLiteral("http://127.0.0.1:%1/oauth2redirect?state=state-xyz&code=again").arg(port)));
    co_return QStringLiteral("answered %1").arg(response.statusCode);
  } catch (const HttpError&) {
    co_return QStringLiteral("refused");
  }
}

TEST_F(LoopbackRedirectListenerTest, ClosesAfterTheOneAcceptedRequest) {
  const Exchange exchange = run({{"GET", QStringLiteral("/oauth2redirect?state=state-xyz&code=first")}});
  EXPECT_EQ(exchange.code, QStringLiteral("first"));
  EXPECT_EQ(runSync(secondVisit(&http, listener.port())), QStringLiteral("refused"));
  // The outcome can be awaited again after the listener has closed, and the later visit has not
  // replaced the first code.
  EXPECT_EQ(runSync(listener.code()), QStringLiteral("first"));
}

TEST_F(LoopbackRedirectListenerTest, GivesUpWithCanceledWhenNobodyAnswersInTime) {
  // No visits are sent, so the 50 ms limit alone ends the wait.
  const Exchange exchange = run({}, 50ms);
  EXPECT_TRUE(exchange.canceled);
  EXPECT_TRUE(exchange.failure.contains(QStringLiteral("canceled"))) << exchange.failure.toStdString();
  EXPECT_EQ(runSync(secondVisit(&http, listener.port())), QStringLiteral("refused"));
}

// All four queries carry the right state and therefore settle the outcome, though none brings a
// code. Two provider errors count as the user backing out; the others are plain failures whose
// text names the cause.
TEST_F(LoopbackRedirectListenerTest, ProviderErrorsEndTheWait) {
  struct Case {
    const char* query;
    bool canceled;
    const char* failurePart;
  };
  const Case cases[] = {
      {"?state=state-xyz&error=access_denied", true, "canceled"},
      {"?state=state-xyz&error=user_cancelled_authorize", true, "canceled"},
      {"?state=state-xyz&error=invalid_scope", false, "invalid_scope"},
      {"?state=state-xyz", false, "no code"},
  };
  for (const Case& c : cases) {
    // A separate listener per case is needed because each of these requests ends the wait. The
    // fixture's own listener is not started here.
    LoopbackRedirectListener own(kState);
    own.start(60s);
    const Exchange exchange =
        runSync(visit(&own, &http, {{"GET", QStringLiteral("/oauth2redirect") + QString::fromLatin1(c.query)}}));
    EXPECT_EQ(exchange.canceled, c.canceled) << c.query;
    EXPECT_TRUE(exchange.code.isEmpty()) << c.query;
    EXPECT_TRUE(exchange.failure.contains(QString::fromLatin1(c.failurePart))) << exchange.failure.toStdString();
    ASSERT_EQ(exchange.responses.size(), 1u);
    // The browser gets 200 even for a provider error: the request itself was valid, and the
    // failure is reported through code().
    EXPECT_EQ(exchange.responses[0].statusCode, 200) << c.query;
  }
}

}  // namespace
