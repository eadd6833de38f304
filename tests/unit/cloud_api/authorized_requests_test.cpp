/*
 * Checks the rules shared by calls that carry the stored session: the bearer header, one renewal
 * after a 401, and how refusals turn into error texts. Four operations run through the same
 * parameterised tests by way of small coroutines with one signature. A 401 leads to a forced
 * identity token, an exchange at the session endpoint and one repeat with the new session. The
 * last tests look closer at the authorised POST, its body order and its reading of status and
 * "ok".
 */
#include "cloud_api_fixture.h"

namespace {

using namespace cloud_test;

// Drops the result so that the operations share the type Task<void>(service pointer) and fit one
// table column. The POST step is private to the service and is reached through the probe.
Task<void> postProbe(FerrolynCloudApiService* service) {
  Json body = Json::object();
  body["fileId"] = "f";
  co_await FerrolynCloudApiServiceProbe::authorizedPost(*service, QStringLiteral("/api/cloud/download-url"), body);
}
Task<void> listFiles(FerrolynCloudApiService* service) { co_await service->listCloudFiles(); }
Task<void> listEntries(FerrolynCloudApiService* service) { co_await service->listRemoteFiles(); }
Task<void> readUsage(FerrolynCloudApiService* service) { co_await service->fetchUsage(); }

// One authorised request kind: how to call it, where it goes, what a
// success and a refusal look like.
struct AuthorizedCase {
  const char* name;
  // A plain function pointer is enough because the wrappers need nothing but the service.
  Task<void> (*run)(FerrolynCloudApiService*);
  const char* method;
  const char* path;
  // The smallest answer the operation accepts: the POST needs "ok" to be true, the GETs do without
  // it.
  Json granted;
  // Expected when the 401 body holds no text of its own.
  const char* fallback401;
};

class AuthorizedRequestTest : public CloudApiTest, public ::testing::WithParamInterface<AuthorizedCase> {
 protected:
  // Filters by the row's route, so session exchanges are not counted among the repeats.
  std::vector<RecordedRequest> sent() const { return server.requestsTo(GetParam().method, GetParam().path); }
  std::size_t exchanges() const { return server.requestsTo("POST", "/api/auth/firebase-session").size(); }
  void answerRequest(ScriptedAnswer answer) { server.answer(GetParam().method, GetParam().path, std::move(answer)); }
  // Queued answers are used up in order, one per request, whereas answerRequest sets one that
  // serves repeated requests.
  void queueAnswer(ScriptedAnswer answer) { server.queueAnswer(GetParam().method, GetParam().path, std::move(answer)); }
};

TEST_P(AuthorizedRequestTest, CarriesTheStoredSessionAsBearer) {
  // A token other than the default of signIn, so the header can only match if it was read from the
  // store.
  signIn(QStringLiteral("mine"));
  answerRequest(ScriptedAnswer::json(200, GetParam().granted));
  runSync(GetParam().run(&service));
  // Fatal on purpose: the next line indexes the result.
  ASSERT_EQ(sent().size(), 1u);
  const RecordedRequest request = sent()[0];
  EXPECT_EQ(bearerOf(request), "Bearer mine");
  EXPECT_EQ(request.query, "");
  if (std::string(GetParam().method) == "GET") {
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");
  } else {
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(exchanges(), 0u);
}

// The expected token is "session-2" because the fixture's counter starts at 1 and is raised before
// use.
TEST_P(AuthorizedRequestTest, RenewsOnceAfter401AndRepeatsWithTheNewSession) {
  grantExchanges();
  signIn(QStringLiteral("expired"));
  // A cached identity token is on offer, yet the renewal has to force a new one; the check on
  // tokenRequests at the end would show a false entry otherwise.
  user->setCachedToken(QStringLiteral("cached"));
  queueAnswer(ScriptedAnswer::json(401, Json{{"message", "abgelaufen"}}));
  queueAnswer(ScriptedAnswer::json(200, GetParam().granted));
  runSync(GetParam().run(&service));

  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(bearerOf(sent()[0]), "Bearer expired");
  EXPECT_EQ(bearerOf(sent()[1]), "Bearer session-2");
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(user->tokenRequests(), std::vector<bool>{true}) << "exactly one forced identity token";
}

// A renewed session that is refused again must end the call, or it would loop. The counts are two
// sends and one exchange.
TEST_P(AuthorizedRequestTest, Two401AnswersRaiseAfterExactlyOneRenewal) {
  grantExchanges();
  signIn(QStringLiteral("expired"));
  // A text body holds no message, so the operation's fallback is raised; the JSON answer further
  // down supplies its own.
  answerRequest(ScriptedAnswer::text(401, "Unauthorized", "text/plain"));
  EXPECT_EQ(cloudErrorOf(GetParam().run(&service)), GetParam().fallback401);
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(exchanges(), 1u);

  // Resets the record so that the second count starts from zero and not from the two requests
  // above.
  server.clearRequests();
  answerRequest(ScriptedAnswer::json(401, Json{{"error", "Sitzung ungültig"}}));
  EXPECT_EQ(cloudErrorOf(GetParam().run(&service)), "Sitzung ungültig");
  EXPECT_EQ(sent().size(), 2u);
}

TEST_P(AuthorizedRequestTest, AFailingRenewalRaisesItsOwnErrorWithoutRepeat) {
  signIn(QStringLiteral("expired"));
  // The exchange fails with 503, and its text replaces the one for the 401. With no new session
  // there is nothing to repeat with, so the request goes out once.
  server.answer("POST", "/api/auth/firebase-session", ScriptedAnswer::json(503, Json{{"message", "Wartung"}}));
  answerRequest(ScriptedAnswer::json(401, Json::object()));
  EXPECT_EQ(cloudErrorOf(GetParam().run(&service)), "Wartung");
  EXPECT_EQ(sent().size(), 1u);
}

// Without signIn there is neither a stored session nor a current user to obtain one from.
TEST_P(AuthorizedRequestTest, WithoutAnyUsableSessionSendsNothing) {
  EXPECT_EQ(cloudErrorOf(GetParam().run(&service)), "Bitte melde dich zuerst mit deinem Ferrolyn-Konto an.");
  EXPECT_TRUE(server.requests().empty());
}

// A 403 concerns the right and not the session, so an exchange would not help; grantExchanges is
// set so that an unwanted one would succeed and be counted.
TEST_P(AuthorizedRequestTest, OtherRefusalsAreNeverRetried) {
  grantExchanges();
  signIn();
  answerRequest(ScriptedAnswer::json(403, Json{{"message", "Kein Zugriff"}}));
  EXPECT_EQ(cloudErrorOf(GetParam().run(&service)), "Kein Zugriff");
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(exchanges(), 0u);
}

// ListFiles and ListEntries use the same route and fallback text but run different readers, so the
// rules are checked for both.
INSTANTIATE_TEST_SUITE_P(
    Operations, AuthorizedRequestTest,
    ::testing::Values(AuthorizedCase{"Post", &postProbe, "POST", "/api/cloud/download-url", Json{{"ok", true}},
                                     "Cloud-Anfrage fehlgeschlagen (401)."},
                      AuthorizedCase{"ListFiles", &listFiles, "GET", "/api/cloud/files", Json{{"files", Json::array()}},
                                     "Cloud-Dateien konnten nicht geladen werden (401)."},
                      AuthorizedCase{"ListEntries", &listEntries, "GET", "/api/cloud/files",
                                     Json{{"files", Json::array({Json{{"id", "a"}}})}},
                                     "Cloud-Dateien konnten nicht geladen werden (401)."},
                      AuthorizedCase{"Usage", &readUsage, "GET", "/api/purchases/status", Json{{"usage", Json::object()}},
                                     "Speicherstatus konnte nicht geladen werden (401)."}),
    [](const ::testing::TestParamInfo<AuthorizedCase>& info) { return std::string(info.param.name); });

TEST_F(CloudApiTest, AuthorizedPostSendsTheBodyInTheCallersKeyOrder) {
  signIn();
  server.answer("POST", "/api/x", ScriptedAnswer::json(200, Json{{"ok", true}, {"z", 1}}));
  // The keys are deliberately out of alphabetical order, also in the nested object; a sorting JSON
  // type would put "alpha" first and "a" before "b".
  Json body = Json::object();
  body["zeta"] = "ß";
  body["alpha"] = 1;
  body["mid"] = Json{{"b", true}, {"a", nullptr}};
  const Json answer = runSync(FerrolynCloudApiServiceProbe::authorizedPost(service, QStringLiteral("/api/x"), body));
  EXPECT_EQ(answer.dump(), R"({"ok":true,"z":1})");
  const RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.body, R"({"zeta":"ß","alpha":1,"mid":{"b":true,"a":null}})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

struct PostAnswerCase {
  const char* name;
  ScriptedAnswer answer;
  const char* expected;  // empty: granted
};

class AuthorizedPostAnswerTest : public CloudApiTest, public ::testing::WithParamInterface<PostAnswerCase> {};

TEST_P(AuthorizedPostAnswerTest, AppliesTheStatusAndOkRules) {
  signIn();
  server.answer("POST", "/api/x", GetParam().answer);
  // The task is built once and moved into one of the two branches, as a task is handed over when
  // it is run.
  Task<Json> task = FerrolynCloudApiServiceProbe::authorizedPost(service, QStringLiteral("/api/x"), Json::object());
  if (std::string(GetParam().expected).empty()) {
    EXPECT_TRUE(jsonFlag(runSync(std::move(task)), "ok"));
  } else {
    EXPECT_EQ(cloudErrorOf(std::move(task)), GetParam().expected);
  }
}

// Status comes first, then the object, then "ok": 201 with true is granted, 307 and 500 fail with
// their number, a string body on 200 is unexpected. "ok" must be the boolean true, so 1 is
// refused. A "message" or "error" in the body replaces the fallback.
INSTANTIATE_TEST_SUITE_P(
    Cases, AuthorizedPostAnswerTest,
    ::testing::Values(
        PostAnswerCase{"Created", ScriptedAnswer::json(201, Json{{"ok", true}}), ""},
        PostAnswerCase{"NoOk", ScriptedAnswer::json(200, Json{{"fileId", "f"}}), "Cloud-Anfrage wurde abgelehnt."},
        PostAnswerCase{"NoOkWithMessage", ScriptedAnswer::json(200, Json{{"message", "Zu groß"}}), "Zu groß"},
        PostAnswerCase{"OkOne", ScriptedAnswer::json(200, Json{{"ok", 1}}), "Cloud-Anfrage wurde abgelehnt."},
        PostAnswerCase{"ServerErrorHtml", ScriptedAnswer::text(500, "<html/>", "text/html"), "Cloud-Anfrage fehlgeschlagen (500)."},
        PostAnswerCase{"ConflictWithError", ScriptedAnswer::json(409, Json{{"error", "Konflikt"}}), "Konflikt"},
        PostAnswerCase{"ObjectMissingOnSuccess", ScriptedAnswer::json(200, "text"), "Unerwartete API-Antwort."},
        PostAnswerCase{"RedirectIsAFailure", ScriptedAnswer::text(307, "", std::nullopt), "Cloud-Anfrage fehlgeschlagen (307)."}),
    [](const ::testing::TestParamInfo<PostAnswerCase>& info) { return std::string(info.param.name); });

}  // namespace
