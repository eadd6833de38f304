/*
 * Checks the usage, password-reset and verification-mail calls against the fake server. A test
 * scripts an answer for a method and path, runs the task to its end and compares the figures read,
 * the error text or the requests the server recorded. The usage tests sign in first because that
 * call needs a session; the mail tests run without one.
 */
#include "cloud_api_fixture.h"

namespace {

using namespace cloud_test;

// --- fetchUsage ---

struct UsageCase {
  const char* name;
  Json answer;
  // Filled by position: used bytes, storage bytes, file count.
  FerrolynUsage expected;
};

// CloudApiTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class FetchUsageTest : public CloudApiTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(FetchUsageTest, ReadsEachFigureLeniently) {
  signIn();
  server.answer("GET", "/api/purchases/status", ScriptedAnswer::json(200, GetParam().answer));
  EXPECT_EQ(runSync(service.fetchUsage()), GetParam().expected);
}

// A figure that cannot be read falls back on its own: StorageMissing keeps 7 and reads "4" as 4
// while storage becomes 2147483648 (2 GiB). Fractions are cut toward zero, so -2.7 gives -2, and
// "12kB" or true counts as unreadable rather than as 12 or 1. An "ok" of false does not stop the
// reading.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchUsageTest,
    ::testing::Values(
        UsageCase{"NoUsage", Json{{"plan", "free"}}, FerrolynUsage{0, 2147483648, 0}},
        UsageCase{"UsageNotAnObject", Json{{"usage", Json::array({1, 2, 3})}}, FerrolynUsage{0, 2147483648, 0}},
        UsageCase{"Numbers", Json{{"usage", Json{{"usedBytes", 10}, {"storageBytes", 5368709120}, {"fileCount", 3}}}},
                  FerrolynUsage{10, 5368709120, 3}},
        UsageCase{"DecimalTextAndFraction", Json{{"usage", Json{{"usedBytes", " 1234 "}, {"storageBytes", 99.9}, {"fileCount", -2.7}}}},
                  FerrolynUsage{1234, 99, -2}},
        UsageCase{"UnreadableTextsGiveDefaults",
                  Json{{"usage", Json{{"usedBytes", "12kB"}, {"storageBytes", true}, {"fileCount", nullptr}}}},
                  FerrolynUsage{0, 2147483648, 0}},
        UsageCase{"StorageMissing", Json{{"ok", false}, {"usage", Json{{"usedBytes", 7}, {"fileCount", "4"}}}},
                  FerrolynUsage{7, 2147483648, 4}}),
    [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

TEST_F(CloudApiTest, UsageFailuresNameTheirCause) {
  signIn();
  server.answer("GET", "/api/purchases/status", ScriptedAnswer::text(500, "oops", "text/plain"));
  EXPECT_EQ(cloudErrorOf(service.fetchUsage()), "Speicherstatus konnte nicht geladen werden (500).");
  // The body is valid JSON but a string, so it passes the status check and fails where an object
  // is required.
  server.answer("GET", "/api/purchases/status", ScriptedAnswer::json(200, "usage"));
  EXPECT_EQ(cloudErrorOf(service.fetchUsage()), "Unerwartete API-Antwort.");
}

// --- password reset ---

TEST_F(CloudApiTest, PasswordResetSendsTheAddressTrimmedInLowerCaseWithoutSession) {
  server.answer("POST", "/api/auth/email/password-reset", ScriptedAnswer::json(200, Json{{"ok", true}}));
  runSync(service.requestPasswordResetEmail(QStringLiteral("  Ada.Ölberg@Example.ORG ")));
  const RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.body, R"({"email":"ada.ölberg@example.org"})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

// One answer is played to both mail endpoints. Two texts are needed because the fallbacks differ,
// while a text sent by the server is passed on unchanged.
struct MailCase {
  const char* name;
  ScriptedAnswer answer;
  const char* passwordText;
  const char* verificationText;
};

class MailRefusalTest : public CloudApiTest, public ::testing::WithParamInterface<MailCase> {};

TEST_P(MailRefusalTest, RaisesTheAnswersTextOrTheFallback) {
  server.answer("POST", "/api/auth/email/password-reset", GetParam().answer);
  server.answer("POST", "/api/auth/email/verification", GetParam().answer);
  EXPECT_EQ(cloudErrorOf(service.requestPasswordResetEmail(QStringLiteral("a@b.c"))), GetParam().passwordText);
  EXPECT_EQ(cloudErrorOf(service.requestEmailVerificationEmail(user)), GetParam().verificationText);
  // One request for each of the two calls; a renewal would add a session exchange and a repeat.
  EXPECT_EQ(server.requests().size(), 2u) << "a 401 is not renewed here";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailRefusalTest,
    ::testing::Values(
        MailCase{"OkFalseWithMessage", ScriptedAnswer::json(200, Json{{"ok", false}, {"message", "Zu viele Versuche"}}),
                 "Zu viele Versuche", "Zu viele Versuche"},
        MailCase{"NoOk", ScriptedAnswer::json(200, Json::object()), "Passwort-E-Mail wurde abgelehnt.",
                 "Bestätigungs-E-Mail wurde abgelehnt."},
        MailCase{"Unauthorized", ScriptedAnswer::json(401, Json::object()),
                 "Passwort-E-Mail konnte nicht versendet werden (401).",
                 "Bestätigungs-E-Mail konnte nicht versendet werden (401)."},
        MailCase{"ServerErrorWithError", ScriptedAnswer::json(500, Json{{"error", "SMTP"}}), "SMTP", "SMTP"},
        MailCase{"NotAnObject", ScriptedAnswer::json(200, Json::array()), "Unerwartete API-Antwort.",
                 "Unerwartete API-Antwort."}),
    [](const ::testing::TestParamInfo<MailCase>& info) { return std::string(info.param.name); });

// --- verification mail ---

TEST_F(CloudApiTest, VerificationMailSendsAFreshIdentityToken) {
  server.answer("POST", "/api/auth/email/verification", ScriptedAnswer::json(200, Json{{"ok", true}}));
  // The two tokens differ so that the body checked below shows which one was sent.
  user->setCachedToken(QStringLiteral("cached"));
  user->queueFreshToken(QStringLiteral("fresh"));
  runSync(service.requestEmailVerificationEmail(user));
  // A single entry of true means one token request, and that one forced a new token.
  EXPECT_EQ(user->tokenRequests(), std::vector<bool>{true});
  const RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.body, R"({"idToken":"fresh"})");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
}

TEST_F(CloudApiTest, VerificationMailNeedsAToken) {
  // An empty token has to stop the call before anything is sent, hence the check for no requests.
  user->queueFreshToken(QString());
  EXPECT_EQ(cloudErrorOf(service.requestEmailVerificationEmail(user)), "Firebase Konto konnte nicht bestätigt werden.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
