/*
 * Drives the sign-in exchange of the cloud service against a scripted server: an identity token
 * goes out in a POST, and the granted session comes back and lands in the preferences store. The
 * tests look at both ends, the recorded requests and the stored keys. The later ones enter through
 * ensureSession, which decides from the stored session and the current user whether an exchange is
 * needed at all. Service, store, user and server come from the fixture, and an answer has to be
 * scripted before the call that triggers its request.
 */
#include "cloud_api_fixture.h"

namespace {

using namespace cloud_test;

class SessionExchangeTest : public CloudApiTest {
 protected:
  void answerExchange(ScriptedAnswer answer) { server.answer("POST", "/api/auth/firebase-session", std::move(answer)); }
};

TEST_F(SessionExchangeTest, SendsTheExchangeInItsExactShape) {
  // Without a stored id the service has to make one during the exchange, so the body check below
  // also shows that the id sent is the id stored.
  runSync(store->remove(kDeviceIdKey));
  answerExchange(ScriptedAnswer::json(200, Json{{"ok", true}, {"token", "s-1"}, {"userId", "u-1"}}));
  runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id-token-ä")));

  const QString deviceId = *stored(kDeviceIdKey);
  const RecordedRequest first = server.requests().at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/auth/firebase-session");
  EXPECT_EQ(first.query, "");
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The identity token travels in the body; an exchange carries no bearer header.
  EXPECT_EQ(first.header("Authorization"), std::nullopt);
  const std::string platform = FerrolynCloudApiService::platformName().toStdString();
  // Compared as raw text, not as parsed JSON, so the key order, the missing blanks and the
  // unescaped "ä" all count. Without an earlier session previousSessionToken is an empty string
  // and not left out.
  EXPECT_EQ(first.body, R"({"idToken":"id-token-ä","deviceId":")" + deviceId.toStdString() + R"(","platform":")" +
                            platform + R"(","appVersion":"1.0.0-desktop","previousSessionToken":"","desktopSync":true})");

  // This drops the token "s-1" from the first exchange, so the "old-session" expected below can
  // only come from the store entry written next. The answer scripted above serves the second
  // exchange too.
  runSync(service.clearSession());
  runSync(store->setString(kTokenKey, QStringLiteral("old-session")));
  runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id-2")));
  const Json second = server.requests().at(1).jsonBody();
  EXPECT_EQ(second["previousSessionToken"], "old-session");
  EXPECT_EQ(second["deviceId"], deviceId.toStdString()) << "the device id survives clearSession";
}

TEST_F(SessionExchangeTest, StoresTheGrantedSessionWithItsAccount) {
  // The answer's displayName is null, so this name must be removed and not survive from an earlier
  // account.
  runSync(store->setString(kNameKey, QStringLiteral("Stale name")));
  // Status 201 is accepted like 200, the numeric userId 77 becomes the text "77", and the unknown
  // key does no harm.
  answerExchange(ScriptedAnswer::json(
      201, Json{{"ok", true},
                {"token", "s-1"},
                {"userId", 77},
                {"account", Json{{"uid", "uid-1"}, {"email", " Ada@Example.org "}, {"displayName", nullptr}}},
                {"extra", "ignored"}}));
  const FerrolynCloudSession session = runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id")));
  // The returned session keeps the email as the server sent it, blanks included; only the stored
  // copy is trimmed, see kEmailKey below.
  EXPECT_EQ(session, (FerrolynCloudSession{QStringLiteral("s-1"), QStringLiteral("77"), QStringLiteral("firebase"),
                                           QStringLiteral("uid-1"), QStringLiteral(" Ada@Example.org "), std::nullopt}));
  EXPECT_EQ(stored(kTokenKey), QStringLiteral("s-1"));
  EXPECT_EQ(stored(kUserIdKey), QStringLiteral("77"));
  EXPECT_EQ(stored(kProviderKey), QStringLiteral("firebase"));
  EXPECT_EQ(stored(kFirebaseUidKey), QStringLiteral("uid-1"));
  EXPECT_EQ(stored(kEmailKey), QStringLiteral("Ada@Example.org"));
  EXPECT_EQ(stored(kNameKey), std::nullopt);
}

TEST_F(SessionExchangeTest, AnAnswerWithoutAccountRemovesTheAccountKeysAndIsReplacedLater) {
  signIn(QStringLiteral("old"));
  runSync(store->setString(kEmailKey, QStringLiteral("old@example.org")));
  // An account that is no object counts as absent: the sign-in still succeeds, but the account
  // keys of the previous session go.
  answerExchange(ScriptedAnswer::json(200, Json{{"ok", true}, {"token", "s-2"}, {"userId", "u"}, {"account", "not an object"}}));
  runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id")));
  EXPECT_EQ(stored(kFirebaseUidKey), std::nullopt);
  EXPECT_EQ(stored(kEmailKey), std::nullopt);

  // The direct call made the first request. The session it stored has no uid to compare with the
  // current user, so this call makes the second.
  runSync(service.ensureSession());
  EXPECT_EQ(server.requestsTo("POST", "/api/auth/firebase-session").size(), 2u)
      << "a session without firebase uid never matches the signed-in user";
}

// One refused exchange. The name becomes the suffix of the test's name, so it must be unique and
// made of letters and digits; expected is the exact error text.
struct RefusalCase {
  const char* name;
  ScriptedAnswer answer;
  const char* expected;
};

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class SessionExchangeRefusalTest : public CloudApiTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SessionExchangeRefusalTest, RaisesItsTextAndKeepsTheStoredSession) {
  signIn(QStringLiteral("kept"));
  server.answer("POST", "/api/auth/firebase-session", GetParam().answer);
  EXPECT_EQ(cloudErrorOf(service.authenticateWithFirebaseIdToken(QStringLiteral("id"))), GetParam().expected);
  // The store may be touched only once an answer is accepted in full; otherwise a failed renewal
  // would cost the user a working session.
  EXPECT_EQ(stored(kTokenKey), QStringLiteral("kept"));
  EXPECT_EQ(stored(kFirebaseUidKey), QStringLiteral("uid-1"));
}

// The text is the answer's own message or error where there is one: the blank message " " is
// passed over for "Wartung". The HTML page offers none, so a fixed sentence with the status 500
// takes its place. An ok of "true" as text is a refusal, since only the boolean grants. Once
// granted, a missing token and an empty userId both make the session incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionExchangeRefusalTest,
    ::testing::Values(
        RefusalCase{"ServerErrorWithErrorText", ScriptedAnswer::json(500, Json{{"message", " "}, {"error", "Wartung"}}), "Wartung"},
        RefusalCase{"ServerErrorWithHtml", ScriptedAnswer::text(500, "<html>down</html>", "text/html"),
                    "Login konnte nicht mit der Cloud verbunden werden (500)."},
        RefusalCase{"UnauthorizedWithMessage", ScriptedAnswer::json(401, Json{{"message", "Token abgelaufen"}}), "Token abgelaufen"},
        RefusalCase{"OkAsText", ScriptedAnswer::json(200, Json{{"ok", "true"}, {"token", "t"}, {"userId", "u"}}),
                    "Login wurde von der Cloud abgelehnt."},
        RefusalCase{"OkFalseWithMessage", ScriptedAnswer::json(200, Json{{"ok", false}, {"message", "Gesperrt"}}), "Gesperrt"},
        RefusalCase{"GrantedWithoutToken", ScriptedAnswer::json(200, Json{{"ok", true}, {"userId", "u"}}),
                    "Cloud-Sitzung ist unvollständig."},
        RefusalCase{"GrantedWithEmptyUserId", ScriptedAnswer::json(200, Json{{"ok", true}, {"token", "t"}, {"userId", ""}}),
                    "Cloud-Sitzung ist unvollständig."},
        RefusalCase{"ArrayBody", ScriptedAnswer::json(200, Json::array({1, 2})), "Unerwartete API-Antwort."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(SessionExchangeTest, PassesNonJsonAndInvalidCharsetFailuresOn) {
  // With status 200 the body must be JSON, so the parser's own error comes through; the same kind
  // of page with status 500 gives a readable sentence instead.
  answerExchange(ScriptedAnswer::text(200, "<html>proxy</html>", "text/html"));
  EXPECT_THROW(runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id"))), Json::parse_error);
  // The byte e9 starts a longer UTF-8 sequence, but a quote follows it, so the body is not valid
  // UTF-8. That has to fail as an HttpError, before a damaged token could be taken over.
  server.handle("POST", "/api/auth/firebase-session", [](const RecordedRequest&) {
    return ScriptedAnswer::text(200, "{\"ok\":true,\"token\":\"caf\xe9\"}", "application/json");
  });
  EXPECT_THROW(runSync(service.authenticateWithFirebaseIdToken(QStringLiteral("id"))), HttpError);
  EXPECT_EQ(stored(kTokenKey), std::nullopt);
}

TEST_F(SessionExchangeTest, AuthenticatesAUserWithItsTokenForcedByDefault) {
  grantExchanges();
  user->queueFreshToken(QStringLiteral("forced-token"));
  runSync(service.authenticateWithFirebaseUser(user));
  // The fake user records the force flag of each token request: a single entry, and true although
  // the call did not pass it.
  EXPECT_EQ(user->tokenRequests(), std::vector<bool>{true});
  EXPECT_EQ(server.requests().at(0).jsonBody()["idToken"], "forced-token");

  user->setCachedToken(QStringLiteral("cached-token"));
  // With false the cached token is good enough and goes out as it is.
  runSync(service.authenticateWithFirebaseUser(user, false));
  EXPECT_EQ(server.requests().at(1).jsonBody()["idToken"], "cached-token");
}

TEST_F(SessionExchangeTest, RefusesAnEmptyIdentityTokenWithoutAnyRequest) {
  // An empty token and a missing user end in the same error text.
  user->setCachedToken(QString());
  EXPECT_EQ(cloudErrorOf(service.authenticateWithFirebaseUser(user, false)), "Firebase-Anmeldung konnte nicht bestätigt werden.");
  EXPECT_EQ(cloudErrorOf(service.authenticateWithFirebaseUser(nullptr)), "Firebase-Anmeldung konnte nicht bestätigt werden.");
  // A failure while fetching the token keeps its own type, so callers can tell it from a refusal
  // by the cloud.
  user->failTokensWith(std::make_exception_ptr(IdentityAuthError(QStringLiteral("network-request-failed"), QStringLiteral("offline"))));
  EXPECT_THROW(runSync(service.authenticateWithFirebaseUser(user)), IdentityAuthError);
  EXPECT_TRUE(server.requests().empty());
}

// --- ensureSession ---

TEST_F(SessionExchangeTest, WithoutUserReturnsAStoredFirebaseSessionWithoutTraffic) {
  signIn(QStringLiteral("stored"));
  // With nobody signed in, the stored session is still good, but only if its provider is
  // "firebase" and no renewal is forced. A renewal needs a user's token, so it asks for a sign-in
  // instead.
  identity->setCurrentUser(nullptr);
  EXPECT_EQ(runSync(service.ensureSession()).token, QStringLiteral("stored"));
  EXPECT_EQ(cloudErrorOf(service.ensureSession(true)), "Bitte melde dich zuerst mit deinem Ferrolyn-Konto an.");
  runSync(store->setString(kProviderKey, QStringLiteral("apple")));
  EXPECT_EQ(cloudErrorOf(service.ensureSession()), "Bitte melde dich zuerst mit deinem Ferrolyn-Konto an.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionExchangeTest, WithoutInitialisedAppThereIsNoUser) {
  auto uninitialised = std::make_shared<FakeIdentityProvider>(false);
  // The provider does have a user, but with its app not initialised the service must not even ask
  // that user for a token.
  uninitialised->setCurrentUser(user);
  FerrolynCloudApiService withoutApp(store, uninitialised, http, server.baseUrl());
  EXPECT_EQ(cloudErrorOf(withoutApp.ensureSession()), "Bitte melde dich zuerst mit deinem Ferrolyn-Konto an.");
  EXPECT_TRUE(user->tokenRequests().empty());
}

TEST_F(SessionExchangeTest, WithAUserReusesOnlyItsOwnSession) {
  grantExchanges();
  signIn(QStringLiteral("mine"));
  EXPECT_EQ(runSync(service.ensureSession()).token, QStringLiteral("mine"));
  EXPECT_TRUE(server.requests().empty());

  // The stored session belongs to uid-1, so for uid-2 it must not be reused. Its token "mine" is
  // still sent along as the previous session.
  identity->setCurrentUser(std::make_shared<FakeIdentityUser>(QStringLiteral("uid-2")));
  EXPECT_EQ(runSync(service.ensureSession()).token, QStringLiteral("session-2"));
  const auto exchanges = server.requestsTo("POST", "/api/auth/firebase-session");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].jsonBody()["idToken"], "fresh-token-1");
  EXPECT_EQ(exchanges[0].jsonBody()["previousSessionToken"], "mine");
}

TEST_F(SessionExchangeTest, ForcedRenewalExchangesWithAFreshToken) {
  grantExchanges();
  signIn(QStringLiteral("mine"));
  // Both shortcuts are open here, a matching stored session and a cached token; the forced call
  // has to take neither.
  user->setCachedToken(QStringLiteral("cached"));
  runSync(service.ensureSession(true));
  EXPECT_EQ(user->tokenRequests(), std::vector<bool>{true});
  EXPECT_EQ(stored(kTokenKey), QStringLiteral("session-2"));
}

}  // namespace
