/*
 * Sends notices through DesktopNotifications to a notification server faked on the session bus and
 * checks what arrives there. The fake answers from its own thread, so a test spins its event loop
 * until the expected number has arrived before it reads anything. Where the point is that nothing
 * more comes, it waits another 200 ms before it looks. RunNoticesTest adds a sync service on a rig
 * whose clock, sign-in state and cloud answers the tests change between runs, so that one run
 * after another can be compared with the notices it caused.
 */
#include <QDBusConnection>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "fake_desktop.h"
#include "host/desktop_notifications.h"
#include "host/run_notices.h"
#include "platform/preferences_store.h"
#include "platform/sync_lock.h"
#include "unit/sync_service/sync_service_fixture.h"

namespace {

// received() returns its list by value, so the loop walks a snapshot while the server's thread may
// go on appending.
QStringList summaries(const FakeNotificationServer& server) {
  QStringList found;
  for (const ReceivedNotification& notification : server.received()) found << notification.summary;
  return found;
}

TEST(DesktopNotifications, ShowsANoticeAsFerrolynWithAClickToOpen) {
  FakeDesktop desktop(false, true);
  DesktopNotifications notifications(QDBusConnection::sessionBus());
  notifications.show({QStringLiteral("Ordner synchronisiert"), QStringLiteral("„Rock & <Roll>“ ist da.")});
  // An ASSERT, because first() below must not be called on an empty list.
  ASSERT_TRUE(spinUntil([&] { return desktop.notifications()->received().size() == 1; }));
  const ReceivedNotification shown = desktop.notifications()->received().first();
  EXPECT_EQ(shown.appName, QStringLiteral("Ferrolyn"));
  EXPECT_EQ(shown.icon, QStringLiteral("ferrolyn"));
  EXPECT_EQ(shown.summary, QStringLiteral("Ordner synchronisiert"));
  // This server shows bodies as plain text.
  EXPECT_EQ(shown.body, QStringLiteral("„Rock & <Roll>“ ist da."));
  // Actions come as pairs of key and label, so one action takes two entries. The key "default"
  // stands for a click on the notification itself.
  ASSERT_GE(shown.actions.size(), 2);
  EXPECT_EQ(shown.actions.first(), QStringLiteral("default"));
  EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("ferrolyn"));
}

TEST(DesktopNotifications, EscapesTheBodyForAServerThatReadsMarkup) {
  // The list given here replaces the default one, so "actions" has to be named again beside
  // "body-markup".
  FakeDesktop desktop(false, true, {QStringLiteral("actions"), QStringLiteral("body-markup")});
  DesktopNotifications notifications(QDBusConnection::sessionBus());
  notifications.show({QStringLiteral("1 Datei übersprungen"), QStringLiteral("Übersprungen:\na<b>&c.txt: zu groß")});
  ASSERT_TRUE(spinUntil([&] { return desktop.notifications()->received().size() == 1; }));
  // Each special character is escaped exactly once: "a<b>&c.txt" becomes "a&lt;b&gt;&amp;c.txt".
  // Replacing "&" after "<" would turn the new "&lt;" into "&amp;lt;".
  EXPECT_EQ(desktop.notifications()->received().first().body,
            QStringLiteral("Übersprungen:\na&lt;b&gt;&amp;c.txt: zu groß"));
}

TEST(DesktopNotifications, AClickOnOneOfItsNoticesAsksForTheWindowAndOnOthersNot) {
  FakeDesktop desktop(false, true);
  DesktopNotifications notifications(QDBusConnection::sessionBus());
  QSignalSpy activated(&notifications, &DesktopNotifications::activated);
  notifications.show({QStringLiteral("Synchronisierung fehlgeschlagen"), QStringLiteral("Keine Verbindung.")});
  ASSERT_TRUE(spinUntil([&] { return desktop.notifications()->received().size() == 1; }));
  // The server hands out the id, so it is read back from there. Only one notice was sent, which
  // makes ours + 100 an id this object never received.
  const uint ours = desktop.notifications()->received().first().id;

  // Another program's notification.
  desktop.click(ours + 100);
  // A signal that must not come cannot be spun for; the fixed wait gives a wrong one time to cross
  // the bus.
  QTest::qWait(200);
  EXPECT_TRUE(activated.isEmpty());

  desktop.click(ours);
  EXPECT_TRUE(spinUntil([&] { return activated.size() == 1; }));
  // Closed with the click: a second signal for the same id is not ours any more.
  desktop.click(ours);
  // A count of 2 after this wait would mean that the id was still held after the first click.
  QTest::qWait(200);
  EXPECT_EQ(activated.size(), 1);
}

TEST(DesktopNotifications, WithoutAServerNothingIsShownAndNothingFails) {
  DesktopNotifications notifications(QDBusConnection::sessionBus());
  notifications.show({QStringLiteral("Synchronisierung fehlgeschlagen"), QStringLiteral("Keine Verbindung.")});
  // Lets the call run into the missing server before one appears. The second wait, with the server
  // up, would reveal a notice that was kept and delivered late.
  QTest::qWait(200);
  FakeDesktop desktop(false, true);
  QTest::qWait(200);
  EXPECT_TRUE(desktop.notifications()->received().isEmpty());
}

class RunNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = rig.makeService();
    runSync(service->initialize());
    // Attached after initialize() has finished. The clock is passed as a function, so a later
    // change to rig.now is seen by the notices too.
    showRunNotices(*service, notifications, [this] { return rig.now; });
  }

  // What the server has shown once `count` notices arrived, and a while
  // later, so that one too many shows as well.
  QStringList shown(qsizetype count) {
    // With a count of 0 this holds at once and only the wait below remains. The check is not
    // fatal, so the caller still compares the list and shows what did arrive.
    EXPECT_TRUE(spinUntil([&] { return desktop.notifications()->received().size() >= count; }));
    QTest::qWait(200);
    return summaries(*desktop.notifications());
  }

  // Members are built in this order and destroyed in reverse: the server is on the bus before
  // DesktopNotifications is made, and outlives it.
  FakeDesktop desktop{false, true};
  SyncServiceRig rig;
  std::unique_ptr<FerrolynDesktopSyncService> service;
  DesktopNotifications notifications{QDBusConnection::sessionBus()};
};

TEST_F(RunNoticesTest, AFailureIsToldOncePerTextUntilARunGoesThrough) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  // One second (1'000'000 µs) past the moment the notices began, so the folder counts as added in
  // this session and its first run is told.
  rig.now = DateTime::fromMicroseconds(rig.now.microsecondsSinceEpoch() + 1'000'000, false);
  runSync(service->addFolder(belege));
  ASSERT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  QStringList expected = {QStringLiteral("Ordner synchronisiert")};
  ASSERT_EQ(shown(1), expected);
  EXPECT_EQ(desktop.notifications()->received().last().body,
            QStringLiteral("„Belege“ ist jetzt mit Ferrolyn synchronisiert."));

  // The timer's runs fail the same way again and again.
  rig.signedIn = false;
  for (int run = 0; run < 3; ++run) runSync(service->syncNow());
  ASSERT_EQ(service->statusLabel(), QStringLiteral("Nicht angemeldet"));
  // Kept as a copy, because later runs replace the service's message and the last step compares
  // with this first text.
  const QString firstError = service->errorMessage().value_or(QString());
  ASSERT_FALSE(firstError.isEmpty());
  // `expected` grows through the test and is compared with everything received so far, so a
  // surplus notice from any earlier step fails as well.
  expected << QStringLiteral("Synchronisierung fehlgeschlagen");
  EXPECT_EQ(shown(expected.size()), expected);
  EXPECT_EQ(desktop.notifications()->received().last().body, firstError);

  // Another cause is news.
  rig.signedIn = true;
  {
    // Holding the lock on the store's folder makes the run fail for another reason than the
    // sign-in. The lock goes at the end of this block, which lets the next run through.
    const std::optional<SyncLock> elsewhere = SyncLock::tryAcquire(QFileInfo(rig.store->path()).absolutePath());
    ASSERT_TRUE(elsewhere.has_value());
    runSync(service->syncNow());
  }
  ASSERT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
  ASSERT_NE(service->errorMessage(), firstError);
  expected << QStringLiteral("Synchronisierung fehlgeschlagen");
  EXPECT_EQ(shown(expected.size()), expected);

  // Once a run has gone through, the first cause is news again; the
  // folder's first run is not.
  runSync(service->syncNow());
  ASSERT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  rig.signedIn = false;
  runSync(service->syncNow());
  // Four notices in all now: the folder's first run and three failures, although five runs failed
  // (3 + 1 + 1).
  expected << QStringLiteral("Synchronisierung fehlgeschlagen");
  EXPECT_EQ(shown(expected.size()), expected);
  EXPECT_EQ(desktop.notifications()->received().last().body, firstError);
}

TEST_F(RunNoticesTest, FoldersFromAnEarlierSessionAndStoppedRunsGiveNoNotice) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  // Added before the notices began: synchronised in an earlier session.
  rig.now = DateTime::fromMicroseconds(rig.now.microsecondsSinceEpoch() - 1'000'000, false);
  runSync(service->addFolder(belege));
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  runSync(service->stopSyncing());
  // Asks for no notices at all, so this only waits the 200 ms and then expects an empty list.
  EXPECT_TRUE(shown(0).isEmpty());
}

TEST_F(RunNoticesTest, SkippedFilesAreToldWhenTheListChangesAndConflictsEachTime) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    rig.temp.write(QStringLiteral("Belege/") + QString::fromLatin1(name), "content");
  }
  // One second before the notices began, so that no first-run notice for the folder mixes into the
  // lists below.
  rig.now = DateTime::fromMicroseconds(rig.now.microsecondsSinceEpoch() - 1'000'000, false);
  // Every upload of the first run fails.
  for (int n = 1; n <= 5; ++n) rig.cloud.failUpload(n, 500);
  runSync(service->addFolder(belege));
  ASSERT_EQ(service->lastResult().skipped.size(), 5);
  QStringList expected = {QStringLiteral("5 Dateien übersprungen")};
  ASSERT_EQ(shown(expected.size()), expected);
  const QString body = desktop.notifications()->received().last().body;
  EXPECT_TRUE(body.startsWith(QStringLiteral("Übersprungen:\n"))) << body.toStdString();
  // Five files are skipped and the body closes with two more, so three are named: 5 - 3 = 2.
  EXPECT_TRUE(body.endsWith(QStringLiteral("\nund 2 weitere"))) << body.toStdString();

  // All goes up now; then one edit on both sides keeps both versions.
  runSync(service->syncNow());
  ASSERT_TRUE(service->lastResult().skipped.isEmpty());
  // The skipped list went from five entries to none. That is a change too, but an empty list gives
  // no notice.
  EXPECT_EQ(shown(expected.size()), expected);
  for (const FakeCloud::File& file : rig.cloud.files()) {
    if (file.relativePath == "a.txt") rig.cloud.replaceContent(file.id, "edited elsewhere");
  }
  // Both sides now differ from the synchronised "content" and from each other, which makes exactly
  // one conflict.
  rig.temp.write(QStringLiteral("Belege/a.txt"), "edited here, longer");
  runSync(service->syncNow());
  ASSERT_EQ(service->lastResult().conflicts.size(), 1);
  expected << QStringLiteral("1 Konflikt: beide Versionen behalten");
  EXPECT_EQ(shown(expected.size()), expected);
  const QString conflicts = desktop.notifications()->received().last().body;
  EXPECT_TRUE(conflicts.contains(QStringLiteral("a.txt – Cloud-Version: "))) << conflicts.toStdString();
}

TEST(BackgroundNotice, IsShownTheFirstTimeOnlyEvenAfterARestart) {
  FakeDesktop desktop(false, true);
  TempFolder data;
  const QString database = PreferencesStore::databasePathIn(data.path());
  // Each pass opens the same database with new objects, as a restarted program would. Two passes
  // with two calls each make four announcements asked for and one shown, so the memory must be in
  // the database.
  for (int start = 0; start < 2; ++start) {
    PreferencesStore preferences(database);
    DesktopNotifications notifications(QDBusConnection::sessionBus());
    runSync(announceBackgroundOnce(preferences, notifications));
    runSync(announceBackgroundOnce(preferences, notifications));
    // Waits inside the loop, while this pass's notifications object still exists.
    QTest::qWait(200);
  }
  EXPECT_EQ(summaries(*desktop.notifications()), QStringList{QStringLiteral("Ferrolyn läuft im Hintergrund weiter")});
}

}  // namespace
