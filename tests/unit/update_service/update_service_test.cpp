/*
 * Runs the update service against a fake HTTP server, a preferences database in a temporary folder
 * and an opener that only notes its targets. A typical fixture test scripts the server's answer,
 * drives the service's coroutines to their end with runSync and then checks the release state, the
 * recorded queries or the opened links. Version comparison and JSON reading are static calls and
 * are tested without the fixture.
 */
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_update_service.h"
#include "support/fake_http_server.h"
#include "support/qt_printers.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

const std::string kLatestPath = "/api/releases/latest";
constexpr std::int64_t kHour = 3'600'000'000;

// Records what would have been opened instead of starting a program.
class RecordingOpenCommand : public OpenCommand {
 public:
  Task<void> start(QString target) override {
    opened.append(target);
    co_return;
  }
  QStringList opened;
};

Json releaseAnswer(const Json& latest) { return Json{{"ok", true}, {"latest", latest}}; }

// The service is declared last because its constructor needs the store, the server's address and
// the opener, and members are built in declaration order. Its clock callback reads now through
// this, so assigning to now moves the service's time without any waiting.
class UpdateServiceTest : public ::testing::Test {
 protected:
  UpdateServiceTest()
      : store(std::make_shared<PreferencesStore>(folder.file(QStringLiteral("prefs.sqlite")))),
        opener(std::make_shared<RecordingOpenCommand>()),
        service(store, std::make_shared<HttpClient>(), server.baseUrl(), opener, [this] { return now; }) {}

  // Every later query gets this answer.
  void script(ScriptedAnswer answer) {
    // The handler holds its own copy of the answer because it runs on a later request, when the
    // parameter is gone.
    server.handle("GET", kLatestPath, [answer](const RecordedRequest&) { return answer; });
  }
  void answerVersion(const char* version) { script(ScriptedAnswer::json(200, releaseAnswer({{"version", version}}))); }
  std::size_t queries() const { return server.requestsTo("GET", kLatestPath).size(); }

  TempFolder folder;
  FakeHttpServer server;
  std::shared_ptr<PreferencesStore> store;
  std::shared_ptr<RecordingOpenCommand> opener;
  DateTime now = DateTime::fromMicroseconds(1'700'000'000'000'000, false);
  FerrolynUpdateService service;
};

TEST_F(UpdateServiceTest, QueryHasTheFixedParametersAndNoSession) {
  answerVersion("1.0.1");
  runSync(service.checkForUpdates());
  const auto requests = server.requestsTo("GET", kLatestPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "platform=" + FerrolynCloudApiService::platformName().toStdString() + "&currentVersion=1.0.0&buildNumber=1&channel=stable");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(UpdateVersionTest, ComparesWithTheInstalledVersion) {
  // The installed version is 1.0.0. The expected results treat '.', '+' and '-' alike as
  // separators, count a part that is no number as 0 and fill missing parts with 0. So "1.0.0-beta"
  // becomes 1, 0, 0, 0 and is equal, while "1.0.0-1" ends in 1 and is newer, unlike in Semantic
  // Versioning.
  const std::pair<std::optional<QString>, int> cases[] = {
      {QStringLiteral("1.0.1"), 1},      {QStringLiteral("0.9.9"), -1}, {QStringLiteral("1.0"), 0},
      {QStringLiteral("1.0.0-beta"), 0}, {QStringLiteral("1.0.0+2"), 1}, {QStringLiteral("1.0.0.0"), 0},
      {std::nullopt, -1},                {QStringLiteral("abc"), -1},    {QStringLiteral("2"), 1},
      {QStringLiteral("1..1"), 1},      {QStringLiteral("1.0.0-1"), 1},
  };
  for (const auto& [version, expected] : cases) {
    EXPECT_EQ(FerrolynUpdateService::_compareVersions(version), expected) << version.value_or("<none>").toStdString();
  }
  EXPECT_EQ(FerrolynUpdateService::_versionParts(QStringLiteral("1.x+7-")), (QList<std::int64_t>{1, 0, 7, 0}));
}

TEST(UpdateReleaseTest, ReadsTheLatestObjectLeniently) {
  const QString base = QStringLiteral("https://ferrolyn.example");
  const FerrolynReleaseInfo defaults = FerrolynReleaseInfo::fromJson(Json::object(), base);
  EXPECT_EQ(defaults.platform, QString());
  EXPECT_EQ(defaults.label, QStringLiteral("Desktop"));
  EXPECT_EQ(defaults.version, QStringLiteral("0.0.0"));
  EXPECT_EQ(defaults.buildNumber, 0);
  EXPECT_EQ(defaults.channel, QStringLiteral("stable"));
  EXPECT_FALSE(defaults.mandatory);
  EXPECT_FALSE(defaults.updateAvailable);
  EXPECT_EQ(defaults.downloadUrl, QStringLiteral("https://ferrolyn.example/download"));
  EXPECT_EQ(defaults.fileName, QStringLiteral("Ferrolyn-Setup"));
  EXPECT_TRUE(defaults.notes.isEmpty());
  EXPECT_FALSE(defaults.dismissed);

  const FerrolynReleaseInfo full = FerrolynReleaseInfo::fromJson(
      parseJson(std::string_view(R"({"platform":"linux","label":"Desktop Beta","version":2,"buildNumber":"12",
        "mandatory":"true","updateAvailable":false,"downloadUrl":"   ","notes":["Neu",1.5,"  ",null,"Besser "]})")),
      base);
  EXPECT_EQ(full.version, QStringLiteral("2"));
  EXPECT_EQ(full.buildNumber, 12);
  EXPECT_FALSE(full.mandatory) << "only the JSON value true counts";
  EXPECT_TRUE(full.updateAvailable) << "a newer version counts even when the answer says false";
  // Only a missing link gets the default. A blank one is kept here and is passed over when the
  // download page is opened.
  EXPECT_EQ(full.downloadUrl, QStringLiteral("   "));
  EXPECT_EQ(full.notes, (QStringList{QStringLiteral("Neu"), QStringLiteral("1.5"), QStringLiteral("null"),
                                     QStringLiteral("Besser ")}));

  // An update is available if the answer says so or if its version is newer than 1.0.0; either is
  // enough. Thus 0.9.9 with true gives true, and so does true without a version, where 0.0.0 is
  // assumed.
  const std::pair<const char*, bool> availability[] = {
      {R"({"version":"1.0.1","updateAvailable":false})", true},
      {R"({"version":"0.9.9","updateAvailable":true})", true},
      {R"({"version":"1.0.0+2"})", true},
      {R"({"version":"1.0.0-beta"})", false},
      {R"({"version":"1.0"})", false},
      {R"({"updateAvailable":true})", true},
      {R"({})", false},
  };
  for (const auto& [json, expected] : availability) {
    EXPECT_EQ(FerrolynReleaseInfo::fromJson(parseJson(std::string_view(json)), base).updateAvailable, expected) << json;
  }
}

TEST_F(UpdateServiceTest, ChecksWithoutForceAtMostEverySixHours) {
  answerVersion("1.0.1");
  const DateTime first = now;
  runSync(service.checkForUpdates());
  EXPECT_EQ(service.lastCheckedAt(), first);

  now = DateTime::fromMicroseconds(first.microsecondsSinceEpoch() + 6 * kHour - 60'000'000, false);  // 5:59
  runSync(service.checkForUpdates());
  EXPECT_EQ(queries(), 1u);

  // The elapsed time is -1 h here, which is below six hours, so a clock set back holds the check
  // off rather than triggering one.
  now = DateTime::fromMicroseconds(first.microsecondsSinceEpoch() - kHour, false);  // clock went back
  runSync(service.checkForUpdates());
  EXPECT_EQ(queries(), 1u);

  // The limit is inclusive: at exactly six hours the next query goes out.
  now = DateTime::fromMicroseconds(first.microsecondsSinceEpoch() + 6 * kHour, false);  // 6:00
  runSync(service.checkForUpdates());
  EXPECT_EQ(queries(), 2u);

  runSync(service.checkForUpdates(true));
  EXPECT_EQ(queries(), 3u);
}

TEST_F(UpdateServiceTest, FailedCheckKeepsTheOldStateAndAllowsTheNextCheckAtOnce) {
  answerVersion("1.0.1");
  runSync(service.checkForUpdates());
  const auto before = service.latestRelease();
  const auto checkedBefore = service.lastCheckedAt();
  ASSERT_TRUE(before.has_value());

  // Each answer breaks one condition: the status, an object at the top, ok as the JSON value true,
  // latest as an object, and being JSON at all. Three of them carry 9.9.9, so that wrongly
  // accepting one would show as a changed release.
  const ScriptedAnswer failures[] = {
      ScriptedAnswer::json(500, releaseAnswer({{"version", "9.9.9"}})),
      ScriptedAnswer::json(200, Json::array({1})),
      ScriptedAnswer::json(200, Json{{"ok", "true"}, {"latest", {{"version", "9.9.9"}}}}),
      ScriptedAnswer::json(200, Json{{"ok", true}, {"latest", "9.9.9"}}),
      ScriptedAnswer::text(200, "<html>", "text/html"),
  };
  // Seven hours are past the wait, so the checks need no force. After this, now stays put through
  // the loop, and each further query shows that the failure before it did not count as a check.
  now = DateTime::fromMicroseconds(now.microsecondsSinceEpoch() + 7 * kHour, false);
  std::size_t expectedQueries = queries();
  for (const auto& failure : failures) {
    script(failure);
    QSignalSpy changes(&service, &Observable::changed);
    runSync(service.checkForUpdates());
    EXPECT_EQ(queries(), ++expectedQueries) << "a failed check must not start the six-hour wait";
    EXPECT_EQ(service.latestRelease(), before);
    EXPECT_EQ(service.lastCheckedAt(), checkedBefore);
    EXPECT_FALSE(service.isChecking());
    EXPECT_EQ(changes.count(), 2) << "start and end of the query";
  }
}

Task<void> checkTwiceWhileTheFirstRuns(FerrolynUpdateService* service) {
  // spawn does not wait for the first check to end, so the forced one is called while the first
  // still has its query open.
  spawn(service->checkForUpdates());
  co_await service->checkForUpdates(true);
}

TEST_F(UpdateServiceTest, CheckWhileAnotherRunsDoesNothingEvenWhenForced) {
  server.handle("GET", kLatestPath, [](const RecordedRequest&) {
    // The slow answer keeps the first query open while the second call is made and isChecking is
    // read.
    std::this_thread::sleep_for(200ms);
    return ScriptedAnswer::json(200, releaseAnswer({{"version", "1.0.1"}}));
  });
  runSync(checkTwiceWhileTheFirstRuns(&service));
  // Still true because the second call returned without waiting for the first.
  EXPECT_TRUE(service.isChecking());
  // Lets the spawned check finish before the queries are counted and before the fixture destroys
  // the service it uses.
  runSync([](FerrolynUpdateService* s) -> Task<void> {
    while (s->isChecking()) co_await delay(10ms);
  }(&service));
  EXPECT_EQ(queries(), 1u);
}

TEST_F(UpdateServiceTest, DismissedVersionStaysDismissedUntilAnotherVersionComes) {
  answerVersion("1.0.1");
  runSync(service.checkForUpdates());
  EXPECT_TRUE(service.hasOfferedUpdate());

  QSignalSpy changes(&service, &Observable::changed);
  runSync(service.dismissCurrentUpdate());
  EXPECT_EQ(changes.count(), 1);
  EXPECT_TRUE(service.latestRelease()->dismissed);
  EXPECT_FALSE(service.hasOfferedUpdate());
  // The version itself is stored, not a flag, so 1.0.2 later differs from it and is offered again.
  EXPECT_EQ(runSync(store->getString(QStringLiteral("ferrolyn_update_dismissed_version_v1"))), QStringLiteral("1.0.1"));

  // This check reads the release anew, and the answer has no dismissed field, so the mark has to
  // come from the stored version.
  runSync(service.checkForUpdates(true));
  EXPECT_TRUE(service.latestRelease()->dismissed);

  answerVersion("1.0.2");
  runSync(service.checkForUpdates(true));
  EXPECT_FALSE(service.latestRelease()->dismissed);
  EXPECT_TRUE(service.hasOfferedUpdate());
}

TEST_F(UpdateServiceTest, DismissWithoutReleaseDoesNothing) {
  runSync(service.dismissCurrentUpdate());
  EXPECT_EQ(runSync(store->getString(QStringLiteral("ferrolyn_update_dismissed_version_v1"))), std::nullopt);
}

TEST_F(UpdateServiceTest, DownloadPageFallsBackToTheServicePage) {
  runSync(service.openDownloadPage());
  script(ScriptedAnswer::json(200, releaseAnswer({{"version", "1.0.1"}, {"downloadUrl", "  "}})));
  runSync(service.checkForUpdates(true));
  runSync(service.openDownloadPage());
  script(ScriptedAnswer::json(200, releaseAnswer({{"version", "1.0.1"}, {"downloadUrl", "https://ferrolyn.example/get"}})));
  // Force is needed here because now has not moved since the last check; without it the release
  // with the blank link would stay.
  runSync(service.checkForUpdates(true));
  runSync(service.openDownloadPage());
  EXPECT_EQ(opener->opened, (QStringList{server.url(QStringLiteral("/download")), server.url(QStringLiteral("/download")),
                                         QStringLiteral("https://ferrolyn.example/get")}));
}

TEST_F(UpdateServiceTest, OnlyWebPagesAreOpened) {
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "http://ferrolyn.example/download",
                              "smb://server/share", "", "https://"}) {
    EXPECT_THROW(runSync(service.openExternalUrl(QString::fromUtf8(refused))), FerrolynUpdateException) << refused;
  }
  runSync(service.openExternalUrl(QStringLiteral("https://ferrolyn.example/download")));
  runSync(service.openExternalUrl(QStringLiteral("http://127.0.0.1:8080/download")));
  EXPECT_EQ(opener->opened, (QStringList{QStringLiteral("https://ferrolyn.example/download"),
                                         QStringLiteral("http://127.0.0.1:8080/download")}));
}

}  // namespace
