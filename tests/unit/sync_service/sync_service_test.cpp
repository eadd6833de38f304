/*
 * Drives a sync service on SyncServiceRig and checks what it reports, what it stores and what
 * reaches the fake cloud. A typical test stores or chooses folders, triggers a run through
 * syncNow() or a manual tick and then counts file list requests. A run started without waiting has
 * to end, through settle() or a similar loop, before its results are read. Restarts are played by
 * another service on the same store, other processes by a second store or a held SyncLock. Tests
 * that need their own time limits build a rig themselves.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/awaitables.h"
#include "core/errors.h"
#include "core/spawn.h"
#include "platform/sync_lock.h"
#include "sync_service_fixture.h"
#include "support/qt_printers.h"

namespace {

const QString kFoldersKey = QStringLiteral("ferrolyn_desktop_sync_folders_v1");
// The two single-folder keys feed the list when that is empty, and they are kept up to date beside
// it: a moved folder rewrites the path, and unlinking everything removes both.
const QString kLegacyPathKey = QStringLiteral("ferrolyn_desktop_sync_folder_path_v2");
const QString kLegacyBookmarkKey = QStringLiteral("ferrolyn_desktop_sync_folder_bookmark_v1");
const QString kEnabledKey = QStringLiteral("ferrolyn_desktop_sync_enabled_v2");

// Each pause gives control back to the event loop for 5 ms, which is what lets a spawned run move
// on.
Task<void> pause() { co_await delay(std::chrono::milliseconds(5)); }

void folderWrite(const QString& path, const QByteArray& content) {
  QFile file(path);
  // A failed assertion ends this helper and not the calling test, which goes on with the failure
  // recorded. Leaving the helper closes the file, so its content is written out before a run looks
  // at it.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(content) == content.size()) << path.toStdString();
}


class SyncServiceTest : public ::testing::Test {
 protected:
  // The service is created but not initialised, so a test can fill the store first.
  void SetUp() override { service = rig.makeService(); }

  // Lets a run started without waiting (timer tick, start) end.
  void settle() {
    // The first pause gives a run that was just spawned the chance to become active; without it
    // the loop could end before the run began. The loop then allows 2000 pauses of 5 ms, about ten
    // seconds.
    runSync(pause());
    for (int i = 0; i < 2000 && service->syncNowActive(); ++i) runSync(pause());
    ASSERT_FALSE(service->syncNowActive());
  }

  // Reads the store itself, past the service, to show what a restart would find.
  std::optional<QString> stored(const QString& key) { return runSync(rig.store->getString(key)); }
  QStringList prefixes() const {
    QStringList found;
    for (const FerrolynSyncFolder& folder : service->folders()) found.append(folder.cloudPrefix);
    return found;
  }
  void choose(const QString& path) {
    // The reply has to be queued first, because the service asks the host during chooseFolder(). A
    // successful choice is followed by a run within the same call.
    rig.host.chooseNext(path);
    runSync(service->chooseFolder());
  }
  // Stores folders as a previous session would have left them.
  void storeFolders(const QList<FerrolynSyncFolder>& folders, bool enabled) {
    // Bypasses the service, so it belongs before initialize(), which loads the list.
    Json list = Json::array();
    for (const FerrolynSyncFolder& folder : folders) list.push_back(folder.toJson());
    runSync(rig.store->setString(kFoldersKey, QString::fromStdString(list.dump())));
    runSync(rig.store->setBool(kEnabledKey, enabled));
  }
  // Leaves cloudPrefix empty and addedAt unset; tests that compare them fill them in.
  FerrolynSyncFolder folderAt(const QString& path, std::optional<QString> bookmark = std::nullopt) {
    FerrolynSyncFolder folder;
    folder.path = path;
    folder.bookmark = bookmark;
    return folder;
  }

  // Declared before service so that it outlives it: the service holds callbacks into the rig.
  SyncServiceRig rig;
  std::unique_ptr<FerrolynDesktopSyncService> service;
};

// There is no initialize() here: these are the values visible before anything is loaded.
TEST_F(SyncServiceTest, StartsEmptyWithDefaultUsage) {
  EXPECT_FALSE(service->isConfigured());
  EXPECT_FALSE(service->usageLoaded());
  EXPECT_EQ(service->usage().storageBytes, 2147483648);
  EXPECT_EQ(service->usage().usedBytes, 0);
  EXPECT_EQ(service->lastResult(), FerrolynSyncResult{});
  EXPECT_FALSE(service->hasTimer());
}

TEST_F(SyncServiceTest, MigratesTheLegacyFolderWhenTheListIsEmpty) {
  // An empty array counts as no list, so the legacy keys are read.
  runSync(rig.store->setString(kFoldersKey, QStringLiteral("[]")));
  runSync(rig.store->setString(kLegacyPathKey, QStringLiteral("  /Users/anna/Dokumente ")));
  runSync(rig.store->setString(kLegacyBookmarkKey, QStringLiteral("bm ")));
  runSync(service->initialize());

  ASSERT_EQ(service->folders().size(), 1);
  const FerrolynSyncFolder folder = service->folders().first();
  // The path is trimmed. The entry keeps the bookmark exactly as it was stored, trailing blank
  // included, while the legacy key is written back trimmed.
  EXPECT_EQ(folder.path, QStringLiteral("/Users/anna/Dokumente"));
  EXPECT_EQ(folder.cloudPrefix, QString());
  EXPECT_EQ(folder.bookmark, QStringLiteral("bm "));
  EXPECT_EQ(folder.addedAt, rig.now);
  EXPECT_EQ(FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey)).size(), 1);
  EXPECT_EQ(stored(kLegacyBookmarkKey), QStringLiteral("bm"));
  // With no enabled flag in the store, migrating a folder does not switch syncing on.
  EXPECT_FALSE(service->syncEnabled());
}

TEST_F(SyncServiceTest, BlankLegacyPathGivesNoFolder) {
  runSync(rig.store->setString(kLegacyPathKey, QStringLiteral("   ")));
  runSync(rig.store->setBool(kEnabledKey, true));
  runSync(service->initialize());
  EXPECT_FALSE(service->isConfigured());
  // The enabled flag is read on its own, whether or not a folder exists, and finding nothing to
  // migrate writes no list.
  EXPECT_TRUE(service->syncEnabled());
  EXPECT_FALSE(stored(kFoldersKey).has_value());
}

TEST_F(SyncServiceTest, GivesEachFurtherFolderAUniquePrefix) {
  runSync(service->initialize());
  choose(rig.folder(QStringLiteral("Belege")));
  choose(rig.folder(QStringLiteral("Scans")));
  choose(rig.folder(QStringLiteral("x/Scans")));
  choose(rig.folder(QStringLiteral("y/Scans")));
  choose(rig.folder(QStringLiteral("Über uns (2024)")));
  choose(rig.folder(QStringLiteral("ßü")));
  choose(rig.folder(QStringLiteral("z/äö")));
  choose(rig.folder(QStringLiteral("a\\b")));

  // The first folder gets the empty prefix whatever its name. Later ones take their cleaned last
  // path component, and a taken name is numbered from 2, so three folders called Scans become
  // Scans, Scans-2 and Scans-3. "ßü" and "äö" both clean to nothing, share the fallback "Ordner"
  // and are numbered the same way.
  EXPECT_EQ(prefixes(), (QStringList{QString(), "Scans", "Scans-2", "Scans-3", "ber uns 2024", "Ordner", "Ordner-2",
                                     "a-b"}));
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_TRUE(service->syncEnabled());
  EXPECT_EQ(runSync(rig.store->getBool(kEnabledKey)), true);
  EXPECT_EQ(FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey)), service->folders());
}

TEST_F(SyncServiceTest, ChoosingTheSameFolderAgainUpdatesItsEntry) {
  runSync(service->initialize());
  const QString belege = rig.folder(QStringLiteral("Belege"));
  // Start takes the empty prefix, so Belege gets a prefix of its own whose survival can be
  // checked.
  choose(rig.folder(QStringLiteral("Start")));
  choose(belege);
  const FerrolynSyncFolder before = service->folders().at(1);
  // A later clock would show up in addedAt if choosing again rebuilt the entry.
  rig.now = DateTime::fromMicroseconds(1'800'000'000'000'000, false);

  // A reply without a bookmark keeps the one already known.
  rig.host.chooserReplies.push_back(MethodValue(MethodMap{{"path", belege}, {"bookmark", nullptr}}));
  runSync(service->chooseFolder());
  EXPECT_EQ(service->folders().at(1).bookmark, before.bookmark);

  // The host is told the trimmed name, since that is what the service stores and later resolves.
  // The trailing slash in the reply must not make this a second folder.
  rig.host.resolvedPaths[QStringLiteral("new")] = belege;
  rig.host.chooserReplies.push_back(MethodValue(MethodMap{{"path", belege + "/"}, {"bookmark", " new "}}));
  runSync(service->chooseFolder());

  ASSERT_EQ(service->folders().size(), 2);
  const FerrolynSyncFolder after = service->folders().at(1);
  EXPECT_EQ(after.path, belege);
  EXPECT_EQ(after.bookmark, QStringLiteral("new"));
  EXPECT_EQ(after.cloudPrefix, before.cloudPrefix);
  EXPECT_EQ(after.addedAt, before.addedAt);
}

TEST_F(SyncServiceTest, CancelledChooserChangesNothing) {
  runSync(service->initialize());
  // The reply queue is empty, so the host answers null, which the service takes as a cancel.
  runSync(service->chooseFolder());
  EXPECT_FALSE(service->isConfigured());
  EXPECT_FALSE(service->syncEnabled());
  EXPECT_FALSE(stored(kFoldersKey).has_value());
}

TEST_F(SyncServiceTest, AddingAGivenPathNeedsNoChooserAndKeepsNoBookmark) {
  runSync(service->initialize());
  // The folder does not exist yet and ends in a slash: addFolder creates it and stores the cleaned
  // path.
  const QString given = rig.temp.file(QStringLiteral("neu/Belege/"));
  runSync(service->addFolder(given));

  // The host sees no call at all, neither for the chooser nor for a bookmark.
  EXPECT_TRUE(rig.host.calls.empty());
  EXPECT_TRUE(QFileInfo(given).isDir());
  ASSERT_EQ(service->folders().size(), 1);
  EXPECT_EQ(service->folders().at(0).path, QDir::cleanPath(given));
  EXPECT_EQ(service->folders().at(0).bookmark, std::nullopt);
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  // addFolder waits for its first run, so the count can be read without settle().
  EXPECT_EQ(rig.engineRuns(), 1);

  rig.signedIn = false;
  runSync(service->addFolder(rig.folder(QStringLiteral("Scans"))));
  EXPECT_EQ(service->folders().size(), 1);
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Bitte melde dich zuerst an."));
}

TEST_F(SyncServiceTest, AFolderThatOverlapsAConfiguredOneIsRefusedWithItsName) {
  runSync(service->initialize());
  const QString belege = rig.folder(QStringLiteral("Belege"));
  choose(belege);
  ASSERT_EQ(service->folders().size(), 1);
  ASSERT_TRUE(QDir().mkpath(belege + QStringLiteral("/2024")));
  // The links check that the comparison uses the real place of a folder: one leads to a subfolder,
  // the other to Belege itself.
  ASSERT_TRUE(QFile::link(belege + QStringLiteral("/2024"), rig.temp.file(QStringLiteral("verweis"))));
  ASSERT_TRUE(QFile::link(belege, rig.temp.file(QStringLiteral("gleich"))));

  const struct {
    QString chosen;
    QString expected;  // empty: accepted
  } cases[] = {
      {belege + QStringLiteral("/2024"), QStringLiteral("liegt im Sync-Ordner „") + belege + QStringLiteral("“.")},
      {belege + QStringLiteral("/neu/tief"), QStringLiteral("liegt im Sync-Ordner „") + belege + QStringLiteral("“.")},
      {rig.temp.path(), QStringLiteral("enthält den Sync-Ordner „") + belege + QStringLiteral("“.")},
      {rig.temp.file(QStringLiteral("verweis")), QStringLiteral("liegt im Sync-Ordner „") + belege + QStringLiteral("“.")},
      {rig.temp.file(QStringLiteral("gleich")), QStringLiteral("ist derselbe Ordner wie der Sync-Ordner „") + belege},
      {rig.folder(QStringLiteral("Belege-alt")), QString()},
  };
  // The accepted row comes last, so the rows before it are measured against Belege alone.
  // "Belege-alt" begins with the same text as "Belege" but is a sibling, so comparing paths as
  // plain text prefixes would refuse it by mistake.
  for (const auto& row : cases) {
    SCOPED_TRACE(row.chosen.toStdString());
    const qsizetype before = service->folders().size();
    choose(row.chosen);
    if (row.expected.isEmpty()) {
      EXPECT_EQ(service->errorMessage(), std::nullopt);
      EXPECT_EQ(service->folders().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(service->errorMessage().has_value());
    EXPECT_TRUE(service->errorMessage()->startsWith(QStringLiteral("„") + QDir::cleanPath(row.chosen) + u'“'))
        << service->errorMessage()->toStdString();
    EXPECT_TRUE(service->errorMessage()->contains(row.expected)) << service->errorMessage()->toStdString();
    EXPECT_EQ(service->folders().size(), before);
  }
  // The refusal comes before the folder is created, although choosing a missing folder otherwise
  // creates it.
  EXPECT_FALSE(QFileInfo::exists(belege + QStringLiteral("/neu")));
  EXPECT_EQ(FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey)), service->folders());
}

TEST_F(SyncServiceTest, ChoosingCreatesAMissingFolder) {
  runSync(service->initialize());
  const QString missing = rig.temp.file(QStringLiteral("neu/tief"));
  // Both levels are missing, so the parent has to be created too.
  choose(missing);
  EXPECT_TRUE(QFileInfo(missing).isDir());
  EXPECT_EQ(service->folders().size(), 1);
}

TEST_F(SyncServiceTest, ChooserErrorsAndMissingHomeBecomeMessages) {
  runSync(service->initialize());
  rig.host.chooserReplies.push_back(MethodValue(MethodMap{{"path", 5}}));
  // Replaces the rig's handler, so from here on calls over the channel fail with this exception,
  // whose code has to appear in the message.
  rig.channel->setMethodCallHandler([](MethodCall) -> Task<MethodValue> {
    throw PlatformException(QStringLiteral("bookmark_failed"), QStringLiteral("kaputt"));
  });
  runSync(service->chooseFolder());
  ASSERT_TRUE(service->errorMessage().has_value());
  EXPECT_TRUE(service->errorMessage()->startsWith(QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: ")));
  EXPECT_TRUE(service->errorMessage()->contains(QStringLiteral("bookmark_failed")));

  // The service asks for the home folder at call time, so clearing it after initialize() takes
  // effect.
  rig.home.reset();
  runSync(service->createDefaultFolder());
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Benutzerordner konnte nicht ermittelt werden. Bitte Ordner manuell auswählen."));

  rig.signedIn = false;
  // The channel would still throw, so this message shows that the sign-in check comes before the
  // chooser.
  runSync(service->chooseFolder());
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Bitte melde dich zuerst an."));
}

TEST_F(SyncServiceTest, CreateDefaultFolderStartsTheChooserAtHome) {
  runSync(service->initialize());
  rig.home = rig.temp.file(QStringLiteral("home"));
  // No reply is queued, so the chooser counts as cancelled; the request itself is what matters
  // here.
  runSync(service->createDefaultFolder());
  const auto calls = rig.host.callsOf(QStringLiteral("chooseDirectory"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().arguments, MethodValue(MethodMap{{"initialDirectory", *rig.home}}));
}

struct UnreadableCase {
  int missing;
  QString message;
};

TEST_F(SyncServiceTest, UnreadableFoldersStopTheRunWithAMessage) {
  const std::vector<UnreadableCase> cases = {
      {1, QStringLiteral("Ferrolyn darf auf „Belege0“ nicht zugreifen. Bitte wähle diesen Ordner erneut aus.")},
      {3, QStringLiteral("Ferrolyn darf auf 3 Sync-Ordner nicht zugreifen. Bitte wähle die betroffenen Ordner erneut "
                         "aus.")},
  };
  for (const UnreadableCase& c : cases) {
    // A rig and a service per case hide the fixture's, so no folder or message carries over.
    SyncServiceRig rig;
    auto service = rig.makeService();
    QList<FerrolynSyncFolder> folders;
    // These paths are not created on disk, which makes them unreadable, while "Da" below exists.
    // With one missing the message names the folder, with three it gives the number.
    for (int i = 0; i < c.missing; ++i) folders.append(folderAt(rig.temp.file("Belege" + QString::number(i)) + "/"));
    folders.append(folderAt(rig.folder(QStringLiteral("Da"))));
    Json list = Json::array();
    for (const FerrolynSyncFolder& folder : folders) list.push_back(folder.toJson());
    runSync(rig.store->setString(kFoldersKey, QString::fromStdString(list.dump())));
    runSync(rig.store->setBool(kEnabledKey, true));

    runSync(service->startForAuthenticatedUser());
    EXPECT_EQ(service->errorMessage(), c.message);
    EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
    // One bad folder is enough to keep the timer off and the engine from running, even though "Da"
    // could be synced.
    EXPECT_FALSE(rig.timers.running());

    runSync(service->syncNow());
    // syncNow() still fetches the usage, which is why usageLoaded() becomes true without an engine
    // run.
    EXPECT_EQ(rig.engineRuns(), 0);
    EXPECT_EQ(service->errorMessage(), c.message);  // the usage query does not clear it
    EXPECT_TRUE(service->usageLoaded());
  }
}

TEST_F(SyncServiceTest, BookmarkOfAMovedFolderUpdatesThePath) {
  const QString moved = rig.folder(QStringLiteral("Neu/Belege"));
  FerrolynSyncFolder folder = folderAt(rig.temp.file(QStringLiteral("Alt/Belege")), QStringLiteral("bm-1"));
  folder.cloudPrefix = QStringLiteral("Belege");
  folder.addedAt = rig.now;
  storeFolders({folder}, true);
  // The extra "/./" checks that the resolved path is cleaned before it is stored.
  rig.host.resolvedPaths[QStringLiteral("bm-1")] = moved + "/./";
  runSync(service->initialize());

  const QList<FerrolynSyncFolder> accessible = runSync(service->_prepareConfiguredFolderAccesses());
  ASSERT_EQ(accessible.size(), 1);
  EXPECT_EQ(accessible.first().path, moved);
  const FerrolynSyncFolder updated = service->folders().first();
  // Nothing but the path may change: a lost prefix would alter where the folder's files belong in
  // the cloud.
  EXPECT_EQ(updated, folder.copyWith(moved));
  EXPECT_EQ(FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey)).first(), updated);
  EXPECT_EQ(stored(kLegacyPathKey), moved);
}

TEST_F(SyncServiceTest, BookmarkToTheSamePathOrFailingKeepsTheStoredPath) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  const QString other = rig.folder(QStringLiteral("Other"));
  // "same" resolves to the stored path without its closing slash, which is no move, so the stored
  // spelling stays. The host throws for "unknown"; that folder is still used through its stored
  // path.
  storeFolders({folderAt(belege + "/", QStringLiteral("same")), folderAt(other, QStringLiteral("unknown"))}, true);
  rig.host.resolvedPaths[QStringLiteral("same")] = belege;
  runSync(service->initialize());
  const QList<FerrolynSyncFolder> accessible = runSync(service->_prepareConfiguredFolderAccesses());
  EXPECT_EQ(accessible.size(), 2);
  EXPECT_EQ(service->folders().first().path, belege + "/");
  EXPECT_FALSE(service->errorMessage().has_value());
}

TEST_F(SyncServiceTest, OverlappingSyncNowCallsRunTheEngineOnce) {
  rig.temp.write(QStringLiteral("Belege/a.txt"), "alpha");
  storeFolders({folderAt(rig.temp.file(QStringLiteral("Belege")))}, true);
  runSync(service->initialize());

  QSignalSpy progressSignals(service.get(), &FerrolynDesktopSyncService::progressChanged);
  // Three calls are made before any run has ended, yet a single file list request goes out.
  spawn(service->syncNow());
  spawn(service->syncNow());
  runSync(service->syncNow());
  settle();

  EXPECT_EQ(rig.engineRuns(), 1);
  EXPECT_EQ(service->lastResult().uploaded, 1);
  EXPECT_EQ(service->lastSyncAt(), rig.now);
  EXPECT_TRUE(service->usageLoaded());
  // This figure comes from the rig's scripted usage answer, fetched along with the run.
  EXPECT_EQ(service->usage().usedBytes, 1234);
  EXPECT_FALSE(service->isSyncing());
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  EXPECT_GT(progressSignals.count(), 1);
  EXPECT_EQ(service->progress().phase, FerrolynSyncProgress::Phase::Finished);

  runSync(service->syncNow());
  EXPECT_EQ(rig.engineRuns(), 2);  // the guard is released after a run
}

TEST_F(SyncServiceTest, ARunOfAnotherProcessOnTheSameDataIsNotJoined) {
  rig.temp.write(QStringLiteral("Belege/a.txt"), "alpha");
  storeFolders({folderAt(rig.temp.file(QStringLiteral("Belege")))}, true);
  runSync(service->initialize());

  // The lock lies in the folder of the preferences database. Holding it from the test counts as
  // another process, even though the service runs in the same one.
  std::optional<SyncLock> elsewhere = SyncLock::tryAcquire(rig.temp.path());
  ASSERT_TRUE(elsewhere.has_value());
  runSync(service->syncNow());
  // The run gives up before its first file list request and reports an error instead of waiting
  // for the lock.
  EXPECT_EQ(rig.engineRuns(), 0);
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Ein anderes Ferrolyn-Programm synchronisiert gerade dieselben Daten. Bitte versuche es "
                           "gleich noch einmal."));
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
  EXPECT_FALSE(service->isSyncing());
  EXPECT_EQ(service->lastSyncAt(), std::nullopt);

  // Emptying the optional destroys the lock object and so frees the lock.
  elsewhere.reset();
  runSync(service->syncNow());
  EXPECT_EQ(rig.engineRuns(), 1);
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_EQ(service->lastResult().uploaded, 1);
  // The run let go of the lock when it ended.
  EXPECT_TRUE(SyncLock::tryAcquire(rig.temp.path()).has_value());
}

TEST_F(SyncServiceTest, SyncNowWithoutUserOrFolders) {
  runSync(service->initialize());
  runSync(service->syncNow());
  // Having no folder is a state and not an error; the usage is fetched all the same.
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_TRUE(service->usageLoaded());
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Ordner auswählen"));

  rig.signedIn = false;
  runSync(service->syncNow());
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Bitte melde dich zuerst an."));
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Nicht angemeldet"));
  EXPECT_EQ(rig.engineRuns(), 0);
}

TEST_F(SyncServiceTest, TimerFollowsTheStartAndRemovalRules) {
  const QString a = rig.folder(QStringLiteral("A"));
  const QString b = rig.folder(QStringLiteral("B"));
  storeFolders({folderAt(a), folderAt(b)}, true);
  runSync(service->startForAuthenticatedUser());
  settle();
  EXPECT_TRUE(rig.timers.running());
  EXPECT_EQ(rig.timers.lastPeriod, std::chrono::seconds(120));
  EXPECT_EQ(rig.engineRuns(), 1);

  rig.timers.tick();
  settle();
  EXPECT_EQ(rig.engineRuns(), 2);

  // The closing slash is no obstacle, since paths are compared in normalised form.
  runSync(service->unlinkFolder(a + "/"));
  EXPECT_EQ(service->folders().size(), 1);
  EXPECT_TRUE(service->syncEnabled());
  EXPECT_EQ(rig.timers.started, 2);  // restarted with a new period
  EXPECT_TRUE(rig.timers.running());
  EXPECT_EQ(FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey)).size(), 1);
  // The release call goes out although this folder has no bookmark.
  EXPECT_EQ(rig.host.callsOf(QStringLiteral("stopAccessingBookmark")).size(), 1u);

  // A path that matches no folder must not act like the call without an argument, which removes
  // every folder.
  runSync(service->unlinkFolder(QStringLiteral("/nowhere")));
  EXPECT_EQ(service->folders().size(), 1);
  EXPECT_TRUE(rig.timers.running());

  runSync(service->unlinkFolder());
  EXPECT_FALSE(rig.timers.running());
  EXPECT_FALSE(service->syncEnabled());
  // Emptying the list removes the keys instead of storing "[]", so a later start finds neither a
  // list nor a legacy folder to migrate back.
  for (const QString& key : {kFoldersKey, kLegacyPathKey, kLegacyBookmarkKey}) EXPECT_FALSE(stored(key).has_value());
  EXPECT_EQ(runSync(rig.store->getBool(kEnabledKey)), false);
}

TEST_F(SyncServiceTest, NoTimerWhenPausedOrEveryFolderFails) {
  const QString a = rig.folder(QStringLiteral("A"));
  storeFolders({folderAt(a)}, false);
  runSync(service->startForAuthenticatedUser());
  settle();
  EXPECT_FALSE(rig.timers.running());
  EXPECT_EQ(rig.engineRuns(), 0);
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Pausiert"));

  choose(a);  // choosing again switches automatic syncing back on
  EXPECT_TRUE(service->syncEnabled());
  EXPECT_TRUE(rig.timers.running());
  EXPECT_EQ(rig.engineRuns(), 1);

  // The folder vanishes between runs, so the next tick finds nothing it can sync: the run ends
  // before the file list request and the timer is dropped.
  QDir(a).removeRecursively();
  rig.timers.tick();
  settle();
  EXPECT_FALSE(rig.timers.running());
  EXPECT_EQ(rig.engineRuns(), 1);
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
}

TEST_F(SyncServiceTest, PauseForSignOutReleasesEveryFolder) {
  storeFolders({folderAt(rig.folder(QStringLiteral("A"))), folderAt(rig.folder(QStringLiteral("B")))}, true);
  runSync(service->startForAuthenticatedUser());
  settle();
  ASSERT_TRUE(rig.timers.running());

  runSync(service->pauseForSignOut());
  EXPECT_FALSE(rig.timers.running());
  // The stored flag goes to false, and that is what keeps the later start from creating a timer.
  EXPECT_EQ(runSync(rig.store->getBool(kEnabledKey)), false);
  EXPECT_EQ(rig.host.callsOf(QStringLiteral("stopAccessingBookmark")).size(), 2u);
  EXPECT_EQ(service->folders().size(), 2);
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Pausiert"));

  // Does nothing any more, since the dropped timer left no callback.
  rig.timers.tick();
  runSync(service->startForAuthenticatedUser());
  settle();
  EXPECT_FALSE(rig.timers.running());
}

TEST(SyncServiceTimeLimits, ARunCutForSilenceSaysSoReleasesTheLockAndTheNextTickSyncs) {
  HttpTimeLimits limits;
  // The server below stalls for 1500 ms, five times this limit, so the request is cut while the
  // server is still silent.
  limits.silence = std::chrono::milliseconds(300);
  SyncServiceRig rig(limits);
  auto service = rig.makeService();
  rig.host.chooseNext(rig.folder(QStringLiteral("A")));
  // This choice runs once against an empty folder and a normal answer; the file written afterwards
  // is what a good run has to upload.
  runSync(service->chooseFolder());
  QFile file(rig.folder(QStringLiteral("A")) + QStringLiteral("/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("a") == 1);
  file.close();

  // Read on the server's thread and written here, hence atomic.
  std::atomic<bool> stall{true};
  rig.cloud.server().handle("GET", "/api/cloud/files", [&](const RecordedRequest&) {
    if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"files", Json::array()}});
  });
  runSync(service->syncNow());
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Der Ferrolyn-Dienst antwortet nicht. Bitte versuche es später noch einmal."));
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
  EXPECT_FALSE(service->isSyncing());
  // Being able to take the lock shows that the run which timed out gave it up.
  EXPECT_TRUE(SyncLock::tryAcquire(QFileInfo(rig.store->path()).absolutePath()).has_value());

  stall = false;
  rig.timers.tick();
  // Waiting for an upload as well as for the end covers the moment before the tick's run has
  // begun, when syncNowActive() is still false.
  for (int i = 0; i < 2000 && (service->syncNowActive() || service->lastResult().uploaded == 0); ++i) runSync(pause());
  EXPECT_EQ(service->lastResult().uploaded, 1);
  EXPECT_EQ(service->errorMessage(), std::nullopt);
}

TEST_F(SyncServiceTest, EachAccountKeepsItsOwnIndexAcrossSignIns) {
  const QString folder = rig.folder(QStringLiteral("A"));
  choose(folder);
  QFile file(folder + QStringLiteral("/a.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("a") == 1);
  file.close();
  const QString filesKey = QStringLiteral("ferrolyn_desktop_files_v1");
  const auto signIn = [&](const char* uid) {
    rig.identity->setCurrentUser(std::make_shared<FakeIdentityUser>(QString::fromLatin1(uid)));
  };
  struct Step {
    const char* account;
    bool firstSignIn;  // the account's own cloud starts empty
    int uploaded;      // an account that has not seen the file yet sends it
  };
  // The first two rows show one upload and then nothing new. uid-2 starts with an empty index and
  // sends the file itself; after that each switch has to bring back the account's own index, so
  // the last three rows upload nothing.
  const std::vector<Step> steps = {{"uid-1", true, 1},   {"uid-1", false, 0}, {"uid-2", true, 1},
                                   {"uid-2", false, 0}, {"uid-1", false, 0}, {"uid-2", false, 0}};
  for (const Step& step : steps) {
    signIn(step.account);
    // One fake cloud serves both accounts.
    if (step.firstSignIn) {
      // Without this, uid-2 would find the file that uid-1 sent and have no reason to upload its
      // own.
      for (const FakeCloud::File& cloudFile : rig.cloud.files()) rig.cloud.removeFile(cloudFile.id);
    }
    runSync(service->syncNow());
    EXPECT_EQ(service->errorMessage(), std::nullopt) << step.account;
    EXPECT_EQ(service->lastResult().uploaded, step.uploaded) << step.account;
    EXPECT_EQ(rig.fileStore->files().size(), 1) << step.account;
  }
  // The signed-in account's index under the usual key, the other's set aside.
  EXPECT_TRUE(stored(filesKey)->contains(QStringLiteral("a.txt")));
  EXPECT_TRUE(stored(filesKey + QStringLiteral(":uid-1"))->contains(QStringLiteral("a.txt")));
  // uid-2 ran last, so its index lies under the plain key and no suffixed copy remains; the
  // account key below tells whose index the plain key holds.
  EXPECT_EQ(stored(filesKey + QStringLiteral(":uid-2")), std::nullopt);
  EXPECT_EQ(stored(QStringLiteral("ferrolyn_desktop_index_account_v1")), QStringLiteral("uid-2"));
}

TEST_F(SyncServiceTest, ARunStartsFromWhatAnotherProcessChanged) {
  const QString a = rig.folder(QStringLiteral("A"));
  choose(a);
  folderWrite(a + QStringLiteral("/a.txt"), "a");
  runSync(service->syncNow());
  ASSERT_EQ(service->lastResult().uploaded, 1);

  // Another process on the same data adds a folder and forgets the index.
  const QString b = rig.folder(QStringLiteral("B"));
  folderWrite(b + QStringLiteral("/b.txt"), "b");
  // A second store on the same database file plays the other process; the service is not told of
  // its writes.
  PreferencesStore other(rig.store->path());
  QList<FerrolynSyncFolder> both = service->folders();
  FerrolynSyncFolder added = folderAt(b, QStringLiteral("bm:") + b);
  added.cloudPrefix = QStringLiteral("B");
  both.append(added);
  Json list = Json::array();
  for (const FerrolynSyncFolder& folder : both) list.push_back(folder.toJson());
  runSync(other.setString(kFoldersKey, QString::fromStdString(list.dump())));
  // The file index and both local state maps are reset together, so nothing stored here remembers
  // that a.txt was sent.
  runSync(other.setString(QStringLiteral("ferrolyn_desktop_files_v1"), QStringLiteral("[]")));
  runSync(other.setString(QStringLiteral("ferrolyn_desktop_local_state_v1"), QStringLiteral("{}")));
  runSync(other.setString(QStringLiteral("ferrolyn_desktop_local_hash_state_v1"), QStringLiteral("{}")));

  const int downloadsBefore = rig.cloud.blobDownloads();
  runSync(service->syncNow());
  // There is no initialize() in between: the run itself reads the stored list again. b.txt is new
  // and is uploaded; a.txt is already in the cloud and is compared by download, not sent twice.
  EXPECT_EQ(service->folders().size(), 2);
  EXPECT_EQ(service->lastResult().localFiles, 2);
  EXPECT_EQ(service->lastResult().uploaded, 1);
  EXPECT_EQ(rig.cloud.blobDownloads() - downloadsBefore, 1)
      << "the index the other process left has no record of a.txt: its cloud copy is fetched to compare";

  // A folder the other process adds is kept when this one saves its list.
  const QString c = rig.folder(QStringLiteral("C"));
  both.append(folderAt(c));
  // list already holds A and B, so the other process now stores A, B and C while the service knows
  // nothing of C.
  list.push_back(both.last().toJson());
  runSync(other.setString(kFoldersKey, QString::fromStdString(list.dump())));
  choose(rig.folder(QStringLiteral("D")));
  const QList<FerrolynSyncFolder> saved = FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey));
  QStringList paths;
  for (const FerrolynSyncFolder& folder : saved) paths.append(folder.path);
  // The service's own folders come first and the one it did not know is appended: saving merges
  // with the stored list instead of replacing it.
  EXPECT_EQ(paths, (QStringList{a, b, rig.folder(QStringLiteral("D")), c}));

  // One this process removes stays removed.
  runSync(service->unlinkFolder(b));
  paths.clear();
  for (const FerrolynSyncFolder& folder : FerrolynDesktopSyncService::_decodeFolders(stored(kFoldersKey))) {
    paths.append(folder.path);
  }
  // B was in the stored list when the service saved, yet it must not be merged back in; C, added
  // elsewhere, stays.
  EXPECT_EQ(paths, (QStringList{a, rig.folder(QStringLiteral("D")), c}));
}

TEST(FriendlySyncError, MapsErrorTexts) {
  const std::vector<std::pair<std::string, QString>> cases = {
      {"Exception: Zugriff verweigert", QStringLiteral("Zugriff verweigert")},
      {"HTTP 401 unauthorized", QStringLiteral("Deine Sitzung ist abgelaufen. Bitte abmelden und erneut einloggen.")},
      {"Status 401 Permission denied",
       QStringLiteral("Ferrolyn darf auf einen Sync-Ordner nicht zugreifen. Bitte wähle den betroffenen Ordner erneut "
                      "aus.")},
      {"cannot read Rechnung-2401.pdf: Input/output error", QStringLiteral("cannot read Rechnung-2401.pdf: Input/output error")},
      {"open: Permission denied", QStringLiteral("Ferrolyn darf auf einen Sync-Ordner nicht zugreifen. Bitte wähle den "
                                                 "betroffenen Ordner erneut aus.")},
      {"Operation not permitted", QStringLiteral("Ferrolyn darf auf einen Sync-Ordner nicht zugreifen. Bitte wähle den "
                                                 "betroffenen Ordner erneut aus.")},
      {"Unauthorized", QStringLiteral("Unauthorized")},
  };
  // In these texts 401 counts where it stands alone, not as part of "2401". A refused permission
  // goes before it, so "Status 401 Permission denied" asks for a new folder choice, and the word
  // "Unauthorized" by itself is passed on unchanged.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(FerrolynDesktopSyncService::_friendlySyncError(std::make_exception_ptr(std::runtime_error(text))),
              expected)
        << text;
  }
  // An error of the app's own type passes its message through unchanged.
  EXPECT_EQ(FerrolynDesktopSyncService::_friendlySyncError(
                std::make_exception_ptr(FerrolynException(QStringLiteral("Keine Verbindung.")))),
            QStringLiteral("Keine Verbindung."));
  // A port that contains 401 says nothing about the session.
  EXPECT_EQ(FerrolynDesktopSyncService::_friendlySyncError(std::make_exception_ptr(
                HttpTimeout("Der Server 127.0.0.1:24011 antwortet nicht: 60 s lang kam kein Byte."))),
            QStringLiteral("Der Ferrolyn-Dienst antwortet nicht. Bitte versuche es später noch einmal."));
  // The session counts as expired by the status the service answered with.
  const std::vector<std::pair<FerrolynCloudException, QString>> statused = {
      {FerrolynCloudException(QStringLiteral("Cloud-Anfrage fehlgeschlagen (401)."), 401),
       QStringLiteral("Deine Sitzung ist abgelaufen. Bitte abmelden und erneut einloggen.")},
      {FerrolynCloudException(QStringLiteral("Abgelehnt"), 401),
       QStringLiteral("Deine Sitzung ist abgelaufen. Bitte abmelden und erneut einloggen.")},
      {FerrolynCloudException(QStringLiteral("Rechnung-2401.pdf fehlt (404)."), 404),
       QStringLiteral("Rechnung-2401.pdf fehlt (404).")},
      {FerrolynCloudException(QStringLiteral("Cloud-Upload fehlgeschlagen (401)."), 0),
       QStringLiteral("Cloud-Upload fehlgeschlagen (401).")},
  };
  // For cloud errors the status decides, not the text: "Abgelehnt" with 401 means an expired
  // session, while "(401)" in a message with status 0 is shown as it stands.
  for (const auto& [error, expected] : statused) {
    // error has its concrete type here, so the copy inside the exception pointer still carries its
    // status.
    EXPECT_EQ(FerrolynDesktopSyncService::_friendlySyncError(std::make_exception_ptr(error)), expected)
        << error.message().toStdString();
  }
}

TEST_F(SyncServiceTest, ARunThatSkippedFilesShowsTheFirstMessageAndItsCounts) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
    rig.temp.write(QStringLiteral("Belege/") + QString::fromLatin1(name), "content");
  }
  storeFolders({folderAt(rig.temp.file(QStringLiteral("Belege")))}, true);
  runSync(service->initialize());
  // b.txt fails with 500, as its message below shows; the different status for c.txt tells which
  // of the two messages ends up in errorMessage().
  rig.cloud.failUploadOf("b.txt");
  rig.cloud.failUploadOf("c.txt", 403);

  runSync(service->syncNow());
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Cloud-Upload fehlgeschlagen (500)."));
  EXPECT_EQ(service->lastResult().localFiles, 4);
  // a.txt and d.txt go through: a failed upload skips one file and does not end the run.
  EXPECT_EQ(service->lastResult().uploaded, 2);
  ASSERT_EQ(service->lastResult().skipped.size(), 2);
  EXPECT_EQ(service->lastResult().skipped[1],
            (FerrolynSkippedFile{QStringLiteral("c.txt"), QStringLiteral("Cloud-Upload fehlgeschlagen (403).")}));
  // A run with skipped files still counts as completed, so it sets the time.
  EXPECT_EQ(service->lastSyncAt(), rig.now);
  EXPECT_FALSE(service->isSyncing());

  // The next run sends what was skipped and clears the message.
  runSync(service->syncNow());
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  // The scripted failures no longer apply, so b.txt and c.txt are sent now, and the other two are
  // not repeated.
  EXPECT_EQ(service->lastResult().uploaded, 2);
  EXPECT_TRUE(service->lastResult().skipped.isEmpty());
}

TEST_F(SyncServiceTest, StatusLabelTakesTheFirstRuleThatApplies) {
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Ordner auswählen"));
  choose(rig.folder(QStringLiteral("A")));
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Aktuell"));
  rig.cloud.server().handle("GET", "/api/purchases/status",
                            [](const RecordedRequest&) { return ScriptedAnswer::json(500, Json::object()); });
  // An error from the usage query alone is enough for "Fehler", although the last run went well.
  runSync(service->refreshUsage());
  ASSERT_TRUE(service->errorMessage().has_value());
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));
  // The error is still set, so the next label shows that being signed out goes before it in the
  // rules.
  rig.signedIn = false;
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Nicht angemeldet"));
}

TEST_F(SyncServiceTest, OpenFolderRunsTheOpenerWithOneAbsolutePath) {
  runSync(service->openFolder(QStringLiteral("   ")));
  EXPECT_TRUE(rig.openCommand->ran.isEmpty());

  runSync(service->openFolder(QStringLiteral(" /Users/anna/Belege ")));
  // A relative name is made absolute, so its leading dash cannot reach the opener as the start of
  // an option.
  runSync(service->openFolder(QStringLiteral("-rf")));
  ASSERT_EQ(rig.openCommand->ran.size(), 2);
  EXPECT_EQ(rig.openCommand->ran.at(0), QStringLiteral("/Users/anna/Belege"));
  EXPECT_TRUE(rig.openCommand->ran.at(1).startsWith(u'/'));
  EXPECT_TRUE(rig.openCommand->ran.at(1).endsWith(QStringLiteral("/-rf")));
}

}  // namespace

namespace {

TEST_F(SyncServiceTest, TheLastRunSurvivesARestartUntilTheNewProcessRuns) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  folderWrite(belege + QStringLiteral("/a.txt"), "a");
  folderWrite(belege + QStringLiteral("/b.txt"), "b");
  storeFolders({folderAt(belege)}, true);
  runSync(service->initialize());
  // One of the two uploads is refused, which leaves a result with one upload, one skip and an
  // error to carry over.
  rig.cloud.failUpload(2, 403);
  runSync(service->syncNow());
  const FerrolynSyncResult ran = service->lastResult();
  ASSERT_EQ(ran.skipped.size(), 1);
  const std::optional<QString> error = service->errorMessage();
  ASSERT_TRUE(error.has_value());

  // The old service is destroyed first, so what the new one reports has to come from the store.
  service.reset();
  service = rig.makeService();
  runSync(service->initialize());
  runSync(service->refreshUsage());
  EXPECT_EQ(service->lastResult(), ran);
  EXPECT_EQ(service->lastSyncAt(), rig.now);
  // Fetching the usage keeps the recorded run's error.
  EXPECT_EQ(service->errorMessage(), error);
  EXPECT_EQ(service->statusLabel(), QStringLiteral("Fehler"));

  // The first run of the new process takes the record's place, in memory
  // and for the next start.
  rig.now = DateTime::fromMicroseconds(rig.now.microsecondsSinceEpoch() + 300'000'000, false);
  runSync(service->syncNow());
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_EQ(service->lastResult().uploaded, 1);
  auto restarted = rig.makeService();
  runSync(restarted->initialize());
  EXPECT_EQ(restarted->lastResult(), service->lastResult());
  // The clock moved on by 300'000'000 microseconds, five minutes, so this time can only come from
  // the second run's record.
  EXPECT_EQ(restarted->lastSyncAt(), rig.now);
  EXPECT_EQ(restarted->errorMessage(), std::nullopt);
}

TEST_F(SyncServiceTest, AFailedRunKeepsTheLastCompleteRunAndRecordsItsError) {
  const QString a = rig.folder(QStringLiteral("A"));
  folderWrite(a + QStringLiteral("/a.txt"), "a");
  storeFolders({folderAt(a)}, true);
  runSync(service->initialize());
  runSync(service->syncNow());
  const DateTime completed = rig.now;
  // Five minutes later, so a failed run that stamped its own time would be seen below.
  rig.now = DateTime::fromMicroseconds(rig.now.microsecondsSinceEpoch() + 300'000'000, false);
  rig.cloud.server().handle("GET", "/api/cloud/files",
                            [](const RecordedRequest&) { return ScriptedAnswer::json(500, Json::object()); });
  runSync(service->syncNow());
  ASSERT_TRUE(service->errorMessage().has_value());

  auto restarted = rig.makeService();
  runSync(restarted->initialize());
  // The record joins two runs: time and counts come from the last complete one, the error from the
  // failed one.
  EXPECT_EQ(restarted->lastSyncAt(), completed);
  EXPECT_EQ(restarted->lastResult().uploaded, 1);
  EXPECT_EQ(restarted->errorMessage(), service->errorMessage());
}

TEST_F(SyncServiceTest, TheCommandLinesEarlierRecordIsTakenOverOnce) {
  const QString legacyKey = QStringLiteral("ferrolyn_ctl_last_sync_v1");
  runSync(rig.store->setString(
      legacyKey,
      QStringLiteral(R"({"localFiles":3,"uploaded":1,"downloaded":2,"cloudFiles":5,"at":"2025-03-01T14:05:09.123Z"})")));
  // The service from SetUp is not initialised in this test, so this is the first one to load the
  // store.
  auto restarted = rig.makeService();
  runSync(restarted->initialize());
  EXPECT_EQ(restarted->lastResult(), (FerrolynSyncResult{3, 1, 2, 5}));
  EXPECT_EQ(restarted->lastSyncAt(), DateTime::fromMilliseconds(1'740'837'909'123, false));
  // The record now lies under the new key and the old one is gone, so a later start cannot put it
  // over a newer run.
  EXPECT_EQ(stored(legacyKey), std::nullopt);
  EXPECT_TRUE(stored(QStringLiteral("ferrolyn_last_sync_v1")).has_value());
}

// The list request never answers by itself: only a stop ends the run, as
// the silence limit is an hour away.
struct StopCase {
  const char* name;
  // Takes the service as an argument, because each case runs on a service that is built inside the
  // loop.
  std::function<Task<void>(FerrolynDesktopSyncService&)> stop;
  const char* statusAfter;
};

TEST(SyncServiceStop, AStopEndsAStalledRunReleasesTheLockAndIsNoError) {
  const std::vector<StopCase> cases = {
      {"sign-out", [](FerrolynDesktopSyncService& s) { return s.pauseForSignOut(); }, "Pausiert"},
      {"closing", [](FerrolynDesktopSyncService& s) { return s.stopSyncing(); }, "Angehalten"},
      {"interrupt",
       [](FerrolynDesktopSyncService& s) -> Task<void> {
         // requestStop() does not wait for the run, so this case polls until the run has ended;
         // the other two calls return with the run already over.
         s.requestStop();
         while (s.syncNowActive()) co_await pause();
       },
       "Angehalten"},
  };
  for (const StopCase& c : cases) {
    HttpTimeLimits patient;
    patient.silence = std::chrono::hours(1);
    SyncServiceRig rig(patient);
    auto service = rig.makeService();
    rig.host.chooseNext(rig.folder(QStringLiteral("A")));
    // This run ends before the file exists, so a.txt is still to be sent when the held run is
    // stopped, and an upload count of 0 below means that the stop came first.
    runSync(service->chooseFolder());
    folderWrite(rig.folder(QStringLiteral("A")) + QStringLiteral("/a.txt"), "a");

    // Declared after rig and service, so it is destroyed first and lets the server's thread go
    // before they are torn down.
    HeldListRequest held(rig.cloud);
    rig.timers.tick();
    // The tick starts the run without waiting for it. The stop has to come while the server holds
    // the request, so the test waits for that moment first.
    for (int i = 0; i < 2000 && !held.standing; ++i) runSync(pause());
    ASSERT_TRUE(held.standing) << c.name;

    runSync(c.stop(*service));
    EXPECT_FALSE(service->syncNowActive()) << c.name;
    EXPECT_FALSE(service->isSyncing()) << c.name;
    // This flag sets a stopped run apart from one that finished, as neither leaves an error
    // message.
    EXPECT_TRUE(service->lastRunStopped()) << c.name;
    EXPECT_EQ(service->errorMessage(), std::nullopt) << c.name;
    EXPECT_EQ(service->statusLabel(), QString::fromUtf8(c.statusAfter)) << c.name;
    EXPECT_EQ(service->lastResult().uploaded, 0) << c.name;
    EXPECT_TRUE(SyncLock::tryAcquire(QFileInfo(rig.store->path()).absolutePath()).has_value()) << c.name;
  }
}

}  // namespace

namespace {

TEST_F(SyncServiceTest, RunsListTheirFileEventsNewestFirstAcrossRestarts) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  folderWrite(belege + QStringLiteral("/a.txt"), "a");
  folderWrite(belege + QStringLiteral("/b.txt"), "b");
  storeFolders({folderAt(belege)}, true);
  runSync(service->initialize());
  EXPECT_TRUE(service->activity().isEmpty());
  rig.cloud.failUpload(2, 403);
  runSync(service->syncNow());
  using Kind = FerrolynActivity::Kind;
  const auto kinds = [](const QList<FerrolynActivity>& list) {
    QStringList shown;
    // The + binds tighter than <<, so each entry is joined to one text such as "übersprungen
    // b.txt" before it is appended.
    for (const FerrolynActivity& entry : list) shown << entry.label() + u' ' + entry.cloudPath;
    return shown;
  };
  const QStringList first = kinds(service->activity());
  ASSERT_EQ(first.size(), 2);
  // Which of the two files is refused is not fixed, so either name is accepted.
  EXPECT_TRUE(first.contains(QStringLiteral("übersprungen b.txt")) || first.contains(QStringLiteral("übersprungen a.txt")))
      << first.join(u',').toStdString();
  // The refused upload was the later event and so stands first.
  EXPECT_EQ(service->activity().front().kind, Kind::Skipped);
  EXPECT_EQ(service->activity().back().kind, Kind::Uploaded);

  // A run that moves nothing adds nothing; a failed run adds no stale skips.
  runSync(service->syncNow());
  const QStringList second = kinds(service->activity());
  // The second run sends the file that was skipped before: one more event, three in all.
  EXPECT_EQ(second.size(), 3);
  EXPECT_EQ(service->activity().front().kind, Kind::Uploaded);
  rig.cloud.server().handle("GET", "/api/cloud/files",
                            [](const RecordedRequest&) { return ScriptedAnswer::json(500, Json::object()); });
  runSync(service->syncNow());
  EXPECT_EQ(kinds(service->activity()), second);

  auto restarted = rig.makeService();
  runSync(restarted->initialize());
  EXPECT_EQ(restarted->activity(), service->activity());
}

}  // namespace

namespace {

TEST_F(SyncServiceTest, AKeptConflictIsAFileEventAndShowsInTheResult) {
  const QString belege = rig.folder(QStringLiteral("Belege"));
  folderWrite(belege + QStringLiteral("/a.txt"), "a");
  storeFolders({folderAt(belege)}, true);
  runSync(service->initialize());
  runSync(service->syncNow());
  ASSERT_EQ(rig.cloud.files().size(), 1u);
  // Both sides change after the first run, so neither version may simply replace the other. The
  // local text also gets another length, so the change does not hang on the file time alone.
  rig.cloud.replaceContent(rig.cloud.files().front().id, "edited elsewhere");
  folderWrite(belege + QStringLiteral("/a.txt"), "edited here, longer");

  runSync(service->syncNow());
  ASSERT_EQ(service->lastResult().conflicts.size(), 1);
  EXPECT_EQ(service->lastResult().conflicts.front().path, QStringLiteral("a.txt"));
  EXPECT_EQ(service->errorMessage(), std::nullopt) << "keeping both versions is no error";
  ASSERT_FALSE(service->activity().isEmpty());
  // The conflict is the latest event and is listed under the original name, not under that of the
  // copy.
  EXPECT_EQ(service->activity().front().kind, FerrolynActivity::Kind::Conflict);
  EXPECT_EQ(service->activity().front().cloudPath, QStringLiteral("a.txt"));
}

}  // namespace
