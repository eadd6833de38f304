/*
 * Runs the whole browser sign-in against a fake OAuth server and a fake browser, from the
 * authorization request through the loopback redirect to the exchange of the code for tokens. A
 * wrapper coroutine turns the flow's result or exception into a plain record, and the fixture runs
 * it synchronously. Tests steer the fakes beforehand, for instance to deny access or leave the
 * page open, and afterwards read the requests and page visits the fakes recorded. Those records
 * live as long as the fixture, so they add up when a test runs the flow more than once.
 */
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "platform/identity/identity_provider.h"
#include "platform/identity/loopback_redirect_listener.h"
#include "platform/identity/oauth_browser_flow.h"
#include "support/fake_oauth_server.h"

namespace {

using namespace std::chrono_literals;

// Holds an identity on success or a failure text otherwise. An authCode that is still empty next
// to a failure means the error was a ProviderSignInError.
struct Outcome {
  std::optional<OAuthIdentity> identity;
  QString failure;
  std::optional<QString> authCode;  // set for IdentityAuthError
};

// The config and scopes are taken by value, so the coroutine owns them while it is suspended. The
// HTTP client and the browser are only pointed to and must outlive the task. Exceptions other than
// the two caught here reach the test.
Task<Outcome> signIn(OAuthProviderConfig config, QStringList scopes, HttpClient* http, OpenCommand* browser,
                     std::chrono::milliseconds timeLimit,
                     std::function<void(LoopbackRedirectListener&)> whileWaiting = {}) {
  Outcome outcome;
  try {
    outcome.identity = co_await authorizeInBrowser(config, scopes, http, browser, timeLimit, std::move(whileWaiting));
  } catch (const IdentityAuthError& error) {
    outcome.authCode = error.code();
    outcome.failure = QString::fromUtf8(error.what());
  } catch (const ProviderSignInError& error) {
    outcome.failure = QString::fromUtf8(error.what());
  }
  co_return outcome;
}

// Decodes the middle of the three dot-separated JWT parts, the claims, without looking at the
// signature. With too few parts, value(1) gives an empty string instead of reading out of range;
// the failed size check has been recorded by then.
Json claimsOf(const QString& jwt) {
  const QStringList parts = jwt.split(u'.');
  EXPECT_EQ(parts.size(), 3);
  return parseJson(QByteArray::fromBase64(parts.value(1).toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
}

QUrlQuery queryOf(const RecordedRequest& request) {
  return QUrlQuery(QString::fromStdString(request.query));
}

class OAuthBrowserFlowTest : public ::testing::Test {
 protected:
  // Points all three endpoints at the fake server and derives the client id from the provider, so
  // google.com becomes "client-google.com". The two providers differ as in real use: one has a
  // base scope, the other wants its answer as a form post.
  OAuthProviderConfig config(const QString& providerId) const {
    OAuthProviderConfig c;
    c.providerId = providerId;
    c.clientId = QStringLiteral("client-") + providerId;
    c.authorizationEndpoint = QUrl(oauth.authorizationUrl());
    c.tokenEndpoint = QUrl(oauth.tokenUrl());
    c.revocationEndpoint = QUrl(oauth.revocationUrl());
    if (providerId == kGoogleProviderId) c.baseScopes = {QStringLiteral("openid")};
    if (providerId == kAppleProviderId) c.responseMode = QStringLiteral("form_post");
    return c;
  }
  Outcome run(const OAuthProviderConfig& c, QStringList scopes, std::chrono::milliseconds timeLimit = 60s) {
    return runSync(signIn(c, std::move(scopes), &http, &browser, timeLimit));
  }

  FakeOAuthServer oauth;
  FakeBrowser browser;
  HttpClient http;
};

TEST_F(OAuthBrowserFlowTest, GoogleCodeFlowWithPkceYieldsTheProvidersIdToken) {
  const Outcome outcome = run(config(kGoogleProviderId), {QStringLiteral("email")});
  ASSERT_TRUE(outcome.identity) << outcome.failure.toStdString();
  EXPECT_EQ(claimsOf(outcome.identity->idToken)["email"], "oauth.user@example.com");
  // The audience is the client id that was sent, which ties the token to this client.
  EXPECT_EQ(claimsOf(outcome.identity->idToken)["aud"], "client-google.com");
  // The access token must be one the fake server itself issued and still regards as live.
  EXPECT_EQ(oauth.liveAccessTokens().count(outcome.identity->accessToken.toStdString()), 1u);

  const auto authorizations = oauth.authorizationRequests();
  ASSERT_EQ(authorizations.size(), 1u);
  const QUrlQuery query = queryOf(authorizations[0]);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("response_type")), QStringLiteral("code"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("client_id")), QStringLiteral("client-google.com"));
  // The provider's base scope comes first, then the requested one: "openid" and "email" give
  // "openid email". Full decoding keeps the comparison independent of how the blank was escaped.
  EXPECT_EQ(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), QStringLiteral("openid email"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge_method")), QStringLiteral("S256"));
  // With no response mode configured the parameter must be left out entirely, not sent empty.
  EXPECT_FALSE(query.hasQueryItem(QStringLiteral("response_mode")));
  const QString redirectUri = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded);
  EXPECT_TRUE(redirectUri.startsWith(QStringLiteral("http://127.0.0.1:"))) << redirectUri.toStdString();
  // The identity carries the exact redirect address of this run, including its port, which changes
  // between runs.
  EXPECT_EQ(outcome.identity->redirectUri, redirectUri);
  // 43 characters is what 32 bytes take in unpadded base64url: 256 bits at 6 bits each, rounded
  // up.
  EXPECT_EQ(query.queryItemValue(QStringLiteral("state")).size(), 43);

  // The fake's token endpoint checked verifier, redirect and client; the
  // browser saw the German page of the loopback listener.
  EXPECT_EQ(oauth.tokenRequests().size(), 1u);
  ASSERT_EQ(browser.loopbackVisits.size(), 1u);
  EXPECT_EQ(browser.loopbackVisits[0].status, 200);
  EXPECT_TRUE(browser.loopbackVisits[0].page.contains(QStringLiteral("Anmeldung abgeschlossen")));
}

TEST_F(OAuthBrowserFlowTest, AppleAnswersWithAFormPostAndGetsItsScopesInOrder) {
  // Apple has no base scope in this config, so the scope parameter must hold just the two
  // requested names in the order given.
  const Outcome outcome = run(config(kAppleProviderId), {QStringLiteral("email"), QStringLiteral("name")});
  ASSERT_TRUE(outcome.identity) << outcome.failure.toStdString();
  const QUrlQuery query = queryOf(oauth.authorizationRequests().at(0));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("scope"), QUrl::FullyDecoded), QStringLiteral("email name"));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("response_mode")), QStringLiteral("form_post"));
  EXPECT_EQ(claimsOf(outcome.identity->idToken)["sub"], "fake-subject-1");
}

TEST_F(OAuthBrowserFlowTest, AForgedStateIsTurnedAwayAndTheRealAnswerStillCounts) {
  // The fake browser first visits the listener with a wrong state and then delivers the real
  // redirect, hence two recorded visits, 400 and then 200.
  browser.forgeStateFirst = true;
  const Outcome outcome = run(config(kGoogleProviderId), {QStringLiteral("email")});
  ASSERT_TRUE(outcome.identity) << outcome.failure.toStdString();
  ASSERT_EQ(browser.loopbackVisits.size(), 2u);
  EXPECT_EQ(browser.loopbackVisits[0].status, 400);
  EXPECT_EQ(browser.loopbackVisits[1].status, 200);
}

TEST_F(OAuthBrowserFlowTest, TheLoopbackPortTakesNoSecondRequest) {
  ASSERT_TRUE(run(config(kGoogleProviderId), {QStringLiteral("email")}).identity);
  // Repeats the address of the redirect that was accepted. Status 0 stands for no HTTP answer at
  // all, as opposed to an error page from a listener that is still open.
  const FakeBrowser::Visit replay = runSync(browser.visit(browser.lastRedirect));
  EXPECT_EQ(replay.status, 0) << "the listener must be closed after the accepted redirect";
}

TEST_F(OAuthBrowserFlowTest, DenialAndClosedPageEndAsCanceledNamingTheProvider) {
  oauth.setUserAction(FakeOAuthServer::UserAction::Deny);
  const Outcome denied = run(config(kAppleProviderId), {QStringLiteral("email")});
  EXPECT_FALSE(denied.identity);
  EXPECT_TRUE(denied.failure.startsWith(QStringLiteral("apple.com: "))) << denied.failure.toStdString();
  EXPECT_TRUE(denied.failure.contains(QStringLiteral("canceled"))) << denied.failure.toStdString();

  // Here the user closes the page and no redirect follows, so the flow ends through the 200 ms
  // limit. To the caller it looks the same as a denial.
  oauth.setUserAction(FakeOAuthServer::UserAction::Close);
  const Outcome closed = run(config(kGoogleProviderId), {QStringLiteral("email")}, 200ms);
  EXPECT_FALSE(closed.identity);
  EXPECT_TRUE(closed.failure.startsWith(QStringLiteral("google.com: "))) << closed.failure.toStdString();
  EXPECT_TRUE(closed.failure.contains(QStringLiteral("canceled"))) << closed.failure.toStdString();
  // Covers both runs above: without a code there is nothing to exchange, so the token endpoint
  // must not be contacted.
  EXPECT_TRUE(oauth.tokenRequests().empty());
}

TEST_F(OAuthBrowserFlowTest, TheCallerCanCancelTheWaitForTheBrowser) {
  // The page stays open in the browser: only the cancel ends the wait,
  // long before the time limit.
  oauth.setUserAction(FakeOAuthServer::UserAction::Close);
  const Outcome canceled = runSync(signIn(config(kGoogleProviderId), {QStringLiteral("email")}, &http, &browser, 1h,
                                          [&](LoopbackRedirectListener& listener) {
                                            // A zero timer postpones the cancel until control is
                                            // back in the event loop, so it arrives from outside
                                            // the callback as a click would. Using the listener as
                                            // the timer's context drops the call if the listener
                                            // is destroyed first.
                                            QTimer::singleShot(0, &listener, &LoopbackRedirectListener::cancel);
                                          }));
  EXPECT_FALSE(canceled.identity);
  EXPECT_TRUE(canceled.failure.startsWith(QStringLiteral("google.com: "))) << canceled.failure.toStdString();
  EXPECT_TRUE(canceled.failure.contains(QStringLiteral("canceled"))) << canceled.failure.toStdString();
  EXPECT_TRUE(oauth.tokenRequests().empty());
}

TEST_F(OAuthBrowserFlowTest, TokenEndpointFailures) {
  OAuthProviderConfig refusing = config(kGoogleProviderId);
  refusing.tokenEndpoint = QUrl(oauth.revocationUrl());  // answers 400 invalid_token to a code
  const Outcome refused = run(refusing, {});
  EXPECT_FALSE(refused.identity);
  // The full text is compared, so provider, step and the server's error code all have to appear.
  // An empty scope list is accepted here and does not stop the flow before the exchange.
  EXPECT_EQ(refused.failure, QStringLiteral("google.com: the token endpoint refused the code (invalid_token)"));

  // Listening on port 0 makes the system choose a free port. It has to be read before close(), as
  // serverPort() returns 0 afterwards; once closed, a connection to that port is refused.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  OAuthProviderConfig unreachable = config(kGoogleProviderId);
  unreachable.tokenEndpoint = QUrl(QStringLiteral("http://127.0.0.1:%1/token").arg(closed.serverPort()));
  closed.close();
  const Outcome offline = run(unreachable, {});
  // Authorization still succeeds, and only the exchange fails to connect. Such a failure arrives
  // as an IdentityAuthError with a code, unlike the refusal above, which has only a text.
  EXPECT_EQ(offline.authCode, QStringLiteral("network-request-failed")) << offline.failure.toStdString();
}

}  // namespace
