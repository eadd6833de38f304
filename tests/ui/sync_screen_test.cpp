/*
 * Drives the signed-in sync screen through a ScreenRig and compares the texts, button states and
 * tiles it shows with the services behind it. A test typically stores folders or scripts server
 * answers, starts the rig, acts on it, and waits with waitUntil before looking at the items. That
 * order matters, because the start already reads the stored folders, the usage and the release. To
 * observe a state that would pass too quickly, a server answer waits on rig.heldAnswer until the
 * test opens it. StorageCardTest repeats one check over several usage figures, and
 * AutostartSwitchTest adds a configuration folder of its own.
 */
#include <QFile>
#include <QFileInfo>

#include <atomic>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "support/qt_printers.h"
#include "support/temp_folder.h"
#include "ui/screen_rig.h"
#include "utils/file_formatters.h"

namespace {

// Holds one rig per test, since GoogleTest builds a new fixture object for each of them; folders,
// answers and request counts therefore do not carry over.
class SyncScreenTest : public ::testing::Test {
 protected:
  // Signed in, with the start actions of the sync screen answered.
  void startSignedIn() {
    // Folders and scripted answers have to be in place before this call. The function returns void
    // because the ASSERT macros leave it with a plain return.
    rig.start(rig.user);
    ASSERT_NE(rig.find(QStringLiteral("desktopSyncScreen")), nullptr);
    // Waits until the start has come to rest: usage loaded, the one release request answered and
    // no sync active. Without this a late answer could change the screen in the middle of a test's
    // checks. It cannot be used when the usage answer is held back, as the condition would not
    // come true.
    ASSERT_TRUE(ScreenRig::waitUntil([&] {
      return rig.sync.initialized() && rig.sync.usageLoaded() && !rig.update.isChecking() &&
             rig.requestsTo("GET", ScreenRig::kReleasePath) == 1 && !rig.sync.syncNowActive();
    }));
  }
  // Looks the tiles up anew on each call, so a test sees the current list after a folder was added
  // or unlinked instead of keeping pointers to old items.
  QList<QQuickItem*> tiles() { return rig.findAll(QStringLiteral("syncFolderTile")); }
  // Searches for the part inside the named tile, because the info tiles use the same object name,
  // such as infoValue, for their parts.
  QString tileText(const char* tile, const char* part) {
    return rig.text(QString::fromLatin1(part), rig.find(QString::fromLatin1(tile)));
  }
  // True when each item of that name has the expected state. An empty result counts as false, so a
  // misspelled name or a missing button cannot pass as "all disabled".
  bool allEnabled(const char* name, bool expected) {
    const QList<QQuickItem*> items = rig.findAll(QString::fromLatin1(name));
    if (items.isEmpty()) return false;
    for (QQuickItem* item : items) {
      if (item->isEnabled() != expected) return false;
    }
    return true;
  }
  // The search is limited to the named button, so a busy indicator elsewhere on the screen does
  // not count.
  bool spinnerIn(const char* name) {
    return rig.find(QStringLiteral("busyIndicator"), rig.find(QString::fromLatin1(name))) != nullptr;
  }

  ScreenRig rig;
};

// The empty state: with no folder there is nothing to sync or unlink, so those two buttons are off
// while both ways to get a folder are on.
TEST_F(SyncScreenTest, WithoutFoldersAsksToChooseOne) {
  startSignedIn();
  EXPECT_EQ(rig.text(QStringLiteral("title")), QStringLiteral("Ferrolyn Desktop"));
  EXPECT_EQ(rig.text(QStringLiteral("accountLabel")), rig.auth.accountLabel());
  // Guards the comparison above, which would also hold if both labels were empty.
  EXPECT_FALSE(rig.auth.accountLabel().isEmpty());
  EXPECT_EQ(rig.text(QStringLiteral("statusText")), QStringLiteral("Ordner auswählen"));
  EXPECT_EQ(rig.text(QStringLiteral("folderSubtitle")),
            QStringLiteral("Wähle einen oder mehrere Ordner aus, die automatisch synchronisiert werden sollen."));
  EXPECT_EQ(rig.text(QStringLiteral("folderCountBadge")), QStringLiteral("0"));
  EXPECT_NE(rig.find(QStringLiteral("noFolderNotice")), nullptr);
  EXPECT_TRUE(tiles().isEmpty());
  EXPECT_EQ(rig.text(QStringLiteral("addFolderButton")), QStringLiteral("Ordner auswählen"));
  EXPECT_TRUE(rig.enabled(QStringLiteral("addFolderButton")));
  EXPECT_TRUE(rig.enabled(QStringLiteral("createDefaultFolderButton")));
  EXPECT_EQ(rig.text(QStringLiteral("syncNowButton")), QStringLiteral("Jetzt synchronisieren"));
  EXPECT_FALSE(rig.enabled(QStringLiteral("syncNowButton")));
  EXPECT_FALSE(rig.enabled(QStringLiteral("unlinkAllButton")));
  // Before the first run.
  EXPECT_EQ(tileText("lastSyncTile", "infoValue"), QStringLiteral("Noch nicht synchronisiert"));
  // The figures read zero before a run, instead of staying blank.
  EXPECT_EQ(tileText("localFilesTile", "infoValue"), QStringLiteral("0 Dateien"));
  EXPECT_EQ(tileText("uploadedTile", "infoValue"), QStringLiteral("0"));
  EXPECT_EQ(tileText("downloadedTile", "infoValue"), QStringLiteral("0"));
  EXPECT_EQ(rig.find(QStringLiteral("syncErrorBox")), nullptr);
  EXPECT_EQ(rig.find(QStringLiteral("syncProgress")), nullptr);
}

TEST_F(SyncScreenTest, OneChosenFolderIsListed) {
  startSignedIn();
  rig.addFolder(QStringLiteral("Dokumente"));
  // Waiting for the tile alone is not enough: the buttons checked below depend on whether a sync
  // is active, so any run must be over too.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return tiles().size() == 1 && !rig.sync.syncNowActive(); }));

  // The sentence keeps its plural verb for a single folder; only the number is filled in.
  EXPECT_EQ(rig.text(QStringLiteral("folderSubtitle")), QStringLiteral("1 Ordner werden mit Ferrolyn synchronisiert."));
  EXPECT_EQ(rig.text(QStringLiteral("folderCountBadge")), QStringLiteral("1"));
  EXPECT_EQ(rig.find(QStringLiteral("noFolderNotice")), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("folderName"), tiles()[0]), QStringLiteral("Dokumente"));
  EXPECT_EQ(rig.text(QStringLiteral("folderPath"), tiles()[0]), rig.sync.folders()[0].path);
  // With a first folder present the button changes its wording from choosing a folder to adding
  // another.
  EXPECT_EQ(rig.text(QStringLiteral("addFolderButton")), QStringLiteral("Weiteren Ordner hinzufügen"));
  EXPECT_TRUE(rig.enabled(QStringLiteral("syncNowButton")));
  EXPECT_TRUE(rig.enabled(QStringLiteral("unlinkAllButton")));
}

// Covers the order of the list and the text of the cloud chip. An empty prefix and one of blanks
// alone both stand for the main folder, so "   " gives "Cloud: Hauptordner" just as an empty one
// does.
TEST_F(SyncScreenTest, SeveralFoldersInTheirOrderWithTheirCloudPlaces) {
  // The second argument is false here and no run starts by itself; the tests that pass true find
  // one running after the start.
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()},
                    {QStringLiteral("Fotos"), QStringLiteral("Fotos")},
                    {QStringLiteral("Musik"), QStringLiteral("   ")}},
                   false);
  startSignedIn();

  ASSERT_EQ(tiles().size(), 3);
  EXPECT_EQ(rig.text(QStringLiteral("folderSubtitle")), QStringLiteral("3 Ordner werden mit Ferrolyn synchronisiert."));
  EXPECT_EQ(rig.text(QStringLiteral("folderCountBadge")), QStringLiteral("3"));
  const QStringList names{QStringLiteral("Dokumente"), QStringLiteral("Fotos"), QStringLiteral("Musik")};
  const QStringList chips{QStringLiteral("Cloud: Hauptordner"), QStringLiteral("Cloud: Fotos"),
                          QStringLiteral("Cloud: Hauptordner")};
  // Index i has to mean the same folder in the stored list, the tiles and the button list, which
  // is what ties the expected values to their rows.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.text(QStringLiteral("folderName"), tiles()[i]), names[i]);
    EXPECT_EQ(rig.text(QStringLiteral("folderPath"), tiles()[i]), rig.parts.folder(names[i]));
    EXPECT_EQ(rig.text(QStringLiteral("chipText"), tiles()[i]), chips[i]);
    EXPECT_EQ(rig.text(QStringLiteral("openFolderButton"), tiles()[i]), QStringLiteral("Im Dateimanager öffnen"));
    EXPECT_EQ(rig.findAll(QStringLiteral("openFolderButton"))[i]->property("iconName").toString(),
              QStringLiteral("folder_open"));
    EXPECT_EQ(rig.findAll(QStringLiteral("openFolderButton"))[i]->property("brandGlyph").toString(), QString());
    EXPECT_EQ(rig.text(QStringLiteral("unlinkFolderButton"), tiles()[i]), QStringLiteral("Trennen"));
  }

  // Index 1 is "Fotos". The open command of the rig records the path it was given, so the test can
  // check which folder was meant.
  rig.click(rig.findAll(QStringLiteral("openFolderButton"))[1]);
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.parts.openCommand->ran.isEmpty(); }));
  EXPECT_EQ(rig.parts.openCommand->ran, QStringList{rig.parts.folder(QStringLiteral("Fotos"))});

  // Unlinking the middle folder shows that the right row goes: "Musik" moves up from index 2 to
  // index 1, and "Dokumente" stays first.
  rig.click(rig.findAll(QStringLiteral("unlinkFolderButton"))[1]);
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return tiles().size() == 2; }));
  EXPECT_EQ(rig.text(QStringLiteral("folderName"), tiles()[1]), QStringLiteral("Musik"));
}

// Freezes a real run shortly before its end, checks the locked screen, feeds in a progress report
// by hand, then lets the run finish and checks the result.
TEST_F(SyncScreenTest, RunningSyncShowsProgressAndLocksFolderChanges) {
  // The file must exist before the start, because the run begins on its own and is expected to
  // upload exactly this one.
  QFile file(rig.parts.folder(QStringLiteral("Dokumente")) + QStringLiteral("/brief.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("Hallo");
  file.close();
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}, {QStringLiteral("Fotos"), QStringLiteral("Fotos")}}, true);
  // The start reads the usage once; the run reads it again at its end and
  // is held there.
  auto usageReads = std::make_shared<std::atomic<int>>(0);
  // The counter is shared with the handler, which keeps its own reference to it. It is atomic
  // because the held handler blocks while the test goes on polling, so the two cannot share a
  // thread.
  rig.parts.cloud.server().handle("GET", ScreenRig::kUsagePath, [this, usageReads](const RecordedRequest&) {
    if (++*usageReads == 2) rig.heldAnswer.wait();
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"usage", Json{{"usedBytes", 5}, {"storageBytes", 100}}}});
  });
  // startSignedIn() would not do here: it waits for the sync to become inactive, which cannot
  // happen while the answer is held.
  rig.start(rig.user);
  // Both conditions are needed: the run is active, and it has got as far as the held answer, so it
  // cannot end during the checks below.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.sync.isSyncing() && rig.heldAnswer.reached(); }));
  ScreenRig::settle(50);

  EXPECT_EQ(rig.text(QStringLiteral("syncNowButton")), QStringLiteral("Synchronisiert ..."));
  EXPECT_TRUE(spinnerIn("syncNowButton"));
  EXPECT_FALSE(rig.enabled(QStringLiteral("syncNowButton")));
  // Unlinking everything stays possible during a run, while adding folders and unlinking single
  // ones are locked. Opening a folder changes nothing and stays possible too.
  EXPECT_TRUE(rig.enabled(QStringLiteral("unlinkAllButton")));
  EXPECT_FALSE(rig.enabled(QStringLiteral("addFolderButton")));
  EXPECT_FALSE(rig.enabled(QStringLiteral("createDefaultFolderButton")));
  EXPECT_TRUE(allEnabled("unlinkFolderButton", false));
  EXPECT_TRUE(allEnabled("openFolderButton", true));
  EXPECT_EQ(rig.text(QStringLiteral("statusText")), QStringLiteral("Synchronisiert gerade"));

  ASSERT_NE(rig.find(QStringLiteral("syncProgress")), nullptr);
  // With the run held, a report emitted by hand on the file store lets the test choose the
  // numbers.
  FerrolynSyncProgress progress;
  progress.phase = FerrolynSyncProgress::Phase::Uploading;
  progress.filesDone = 3;
  progress.filesToCheck = 10;
  progress.cloudPath = QStringLiteral("Fotos/Urlaub/strand.jpg");
  Q_EMIT rig.parts.fileStore->syncProgress(progress);
  // Read without a wait, so the emitted report has to reach the texts before Q_EMIT returns.
  EXPECT_EQ(rig.text(QStringLiteral("progressCount")), QStringLiteral("3 von 10 Dateien"));
  // Only the last part of the cloud path is shown: "Fotos/Urlaub/strand.jpg" becomes "strand.jpg".
  EXPECT_EQ(rig.text(QStringLiteral("progressFileName")), QStringLiteral("strand.jpg"));
  QQuickItem* bar = rig.find(QStringLiteral("progressBar"));
  // The bar takes the plain counts, 3 on a scale up to 10, and not a fraction such as 0.3.
  EXPECT_DOUBLE_EQ(bar->property("value").toDouble(), 3);
  EXPECT_DOUBLE_EQ(bar->property("to").toDouble(), 10);

  // Releases the second usage answer; the run can then end and the card with the progress
  // disappears.
  rig.heldAnswer.open();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.sync.isSyncing(); }));
  EXPECT_EQ(rig.find(QStringLiteral("syncProgress")), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("syncNowButton")), QStringLiteral("Jetzt synchronisieren"));
  EXPECT_FALSE(spinnerIn("syncNowButton"));
  EXPECT_TRUE(rig.enabled(QStringLiteral("syncNowButton")));
  EXPECT_TRUE(allEnabled("unlinkFolderButton", true));
  // The time comes from the rig's own clock value, so the expected text does not depend on when
  // the test runs.
  EXPECT_EQ(tileText("lastSyncTile", "infoValue"), formatDateTime(rig.parts.now));
  EXPECT_EQ(tileText("localFilesTile", "infoValue"), QStringLiteral("1 Dateien"));
  EXPECT_EQ(tileText("uploadedTile", "infoValue"), QStringLiteral("1"));
  EXPECT_EQ(tileText("downloadedTile", "infoValue"), QStringLiteral("0"));
  // 5 of 100 bytes from the scripted answer, read again at the end of the run.
  EXPECT_EQ(rig.text(QStringLiteral("usagePercent")), QStringLiteral("5 %"));
}

// A layout check: the progress card must appear directly below the header without a scroll, and
// the header must not change its height between a running and a finished sync, at several window
// widths.
TEST_F(SyncScreenTest, ProgressSitsInViewUnderTheHeaderWhichKeepsItsHeight) {
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}}, true);
  QFile file(rig.parts.folder(QStringLiteral("Dokumente")) + QStringLiteral("/brief.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("Hallo") == 5);
  file.close();
  auto usageReads = std::make_shared<std::atomic<int>>(0);
  // Holds the second usage read, the one at the end of the run, so the header can be measured
  // while the sync is still active.
  rig.parts.cloud.server().handle("GET", ScreenRig::kUsagePath, [this, usageReads](const RecordedRequest&) {
    if (++*usageReads == 2) rig.heldAnswer.wait();
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"usage", Json{{"usedBytes", 5}, {"storageBytes", 100}}}});
  });
  rig.start(rig.user);
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.sync.isSyncing() && rig.heldAnswer.reached(); }));
  // Widths where the header's right group fits beside the account, barely
  // fits, and moves below it.
  const std::vector<int> widths = {1120, 860, 760, 560};
  // Measures the header once per width, in the order of the list. Calling it during and after the
  // run gives two vectors that can be compared element by element.
  const auto headerHeights = [&] {
    std::vector<qreal> heights;
    for (int width : widths) {
      rig.view->resize(width, 780);
      // The layout needs time to follow the new size; the height read at once could still belong
      // to the width before.
      ScreenRig::settle(50);
      heights.push_back(rig.item(QStringLiteral("header"))->height());
    }
    return heights;
  };
  const std::vector<qreal> whileSyncing = headerHeights();

  // The main window's initial size.
  rig.view->resize(1120, 780);
  ScreenRig::settle(50);
  FerrolynSyncProgress progress;
  progress.phase = FerrolynSyncProgress::Phase::Uploading;
  // No file is finished yet, but half of the bytes are: 1536 of 3072. The transfer text therefore
  // reads "1.50 KB von 3.00 KB", with 1024 bytes to the KB.
  progress.filesDone = 0;
  progress.filesToCheck = 1;
  progress.cloudPath = QStringLiteral("Dokumente/brief.txt");
  progress.bytesDone = 1536;
  progress.bytesTotal = 3072;
  Q_EMIT rig.parts.fileStore->syncProgress(progress);
  QQuickItem* card = rig.find(QStringLiteral("syncProgress"));
  ASSERT_NE(card, nullptr);
  QQuickItem* header = rig.item(QStringLiteral("header"));
  // Both rectangles are converted to scene coordinates, because an item's own position is relative
  // to its parent and could not be compared directly.
  const QRectF cardRect = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
  const QRectF headerRect = header->mapRectToScene(QRectF(0, 0, header->width(), header->height()));
  // The gap has to lie between 0 and 40 pixels, and the lower edge has to stay within the window
  // height of 780.
  EXPECT_GT(cardRect.top(), headerRect.bottom());
  EXPECT_LT(cardRect.top() - headerRect.bottom(), 40);
  EXPECT_LE(cardRect.bottom(), 780);
  EXPECT_EQ(rig.text(QStringLiteral("progressTransfer")), QStringLiteral("1.50 KB von 3.00 KB"));
  // Scene y grows downwards, so a larger value means that the item starts below the progress card.
  for (const char* above : {"storageCard", "folderCard", "syncNowButton"}) {
    QQuickItem* item = rig.find(QString::fromLatin1(above));
    ASSERT_NE(item, nullptr) << above;
    EXPECT_GT(item->mapToScene(QPointF(0, 0)).y(), cardRect.bottom()) << above;
  }

  rig.heldAnswer.open();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.sync.isSyncing(); }));
  // Makes sure the header has reached its idle status before the second measurement; otherwise the
  // same state might be measured twice.
  ASSERT_EQ(rig.text(QStringLiteral("statusText")), QStringLiteral("Aktuell"));
  EXPECT_EQ(headerHeights(), whileSyncing);
}

TEST_F(SyncScreenTest, FailedRunShowsItsErrorText) {
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}}, false);
  startSignedIn();
  EXPECT_EQ(rig.find(QStringLiteral("syncErrorBox")), nullptr);
  // Replaced after the start has settled, so that the run started by the click below meets the
  // failing file list.
  rig.parts.cloud.server().answer("GET", "/api/cloud/files",
                                  ScriptedAnswer::json(500, Json{{"ok", false}, {"message", "Speicher defekt"}}));

  rig.click(QStringLiteral("syncNowButton"));
  // The error may be set before the run has ended, so both are awaited.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.sync.errorMessage().has_value() && !rig.sync.syncNowActive(); }));
  ASSERT_NE(rig.find(QStringLiteral("syncErrorBox")), nullptr);
  // Compared with the service's own message, so the test ties the box to its source without fixing
  // the wording.
  EXPECT_EQ(rig.text(QStringLiteral("messageText"), rig.find(QStringLiteral("syncErrorBox"))), *rig.sync.errorMessage());
  EXPECT_TRUE(rig.find(QStringLiteral("syncErrorBox"))->property("isError").toBool());
}

// The summary of a run is kept in the store. Here it is written by hand, so what the screen shows
// cannot come from a run of this process.
TEST_F(SyncScreenTest, AfterARestartTheLastRunOfAnEarlierProcessIsShown) {
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}}, false);
  // Has to be stored before the start. It holds a failed run with one skipped file and one
  // conflict, so three separate boxes are expected.
  runSync(rig.parts.store->setString(
      QStringLiteral("ferrolyn_last_sync_v1"),
      QStringLiteral(R"({"at":"2025-03-01T14:05:09Z","localFiles":12,"uploaded":4,"downloaded":3,"cloudFiles":20,)"
                     R"("skipped":[{"path":"Dokumente/x.txt","message":"Cloud-Upload fehlgeschlagen (403)."}],)"
                     R"("conflicts":[{"path":"Dokumente/b.txt","copy":"b (Konfliktkopie 2025-03-01 1505).txt"}],)"
                     R"("errorMessage":"Cloud-Upload fehlgeschlagen (403)."})")));
  startSignedIn();
  // 1,740,837,909,000 milliseconds after the epoch is 2025-03-01T14:05:09Z, the "at" value stored
  // above. Formatting it here with formatDateTime avoids a fixed text for the expected time.
  EXPECT_EQ(tileText("lastSyncTile", "infoValue"),
            formatDateTime(DateTime::fromMilliseconds(1'740'837'909'000, false)));
  EXPECT_EQ(tileText("localFilesTile", "infoValue"), QStringLiteral("12 Dateien"));
  EXPECT_EQ(tileText("uploadedTile", "infoValue"), QStringLiteral("4"));
  EXPECT_EQ(tileText("downloadedTile", "infoValue"), QStringLiteral("3"));
  ASSERT_NE(rig.find(QStringLiteral("syncErrorBox")), nullptr);
  EXPECT_EQ(rig.text(QStringLiteral("messageText"), rig.find(QStringLiteral("syncErrorBox"))),
            QStringLiteral("Cloud-Upload fehlgeschlagen (403)."));
  ASSERT_NE(rig.find(QStringLiteral("skippedFilesBox")), nullptr);
  EXPECT_TRUE(rig.text(QStringLiteral("messageText"), rig.find(QStringLiteral("skippedFilesBox")))
                  .contains(QStringLiteral("Dokumente/x.txt")));
  // Both versions were kept: a notice, not an error.
  QQuickItem* conflicts = rig.find(QStringLiteral("conflictsBox"));
  ASSERT_NE(conflicts, nullptr);
  EXPECT_FALSE(conflicts->property("isError").toBool());
  // One heading line, then a line for the conflict with the original path and the name of the copy
  // that holds the cloud version.
  EXPECT_EQ(rig.text(QStringLiteral("messageText"), conflicts),
            QStringLiteral("Auf beiden Seiten geändert, beide Versionen behalten:\n"
                           "Dokumente/b.txt – Cloud-Version: b (Konfliktkopie 2025-03-01 1505).txt"));
}

TEST_F(SyncScreenTest, ActivityCardListsTheStoredFileEventsNewestFirst) {
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}}, false);
  startSignedIn();
  // The start runs no sync here, so the list is still empty and shows its placeholder.
  ASSERT_NE(rig.find(QStringLiteral("noActivity")), nullptr);
  EXPECT_TRUE(rig.findAll(QStringLiteral("activityRow")).isEmpty());

  QFile file(rig.parts.folder(QStringLiteral("Dokumente")) + QStringLiteral("/brief.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("Hallo") == 5);
  file.close();
  rig.click(QStringLiteral("syncNowButton"));
  // First the service has to have recorded the event and finished the run, then the row has to
  // appear on the screen; the second wait covers the step from one to the other.
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.sync.activity().isEmpty() && !rig.sync.syncNowActive(); }));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.find(QStringLiteral("activityRow")) != nullptr; }));
  QQuickItem* row = rig.find(QStringLiteral("activityRow"));
  EXPECT_EQ(rig.text(QStringLiteral("activityKind"), row), QStringLiteral("hochgeladen"));
  // The folder has an empty cloud prefix, and the row shows the bare file name without the local
  // folder.
  EXPECT_EQ(rig.text(QStringLiteral("activityPath"), row), QStringLiteral("brief.txt"));
  EXPECT_EQ(rig.text(QStringLiteral("activityTime"), row), formatDateTime(rig.parts.now));
  EXPECT_EQ(rig.find(QStringLiteral("noActivity")), nullptr);
}

// Holds the usage answer from the first read on, so the card can be seen before it has any
// figures.
TEST_F(SyncScreenTest, StorageCardWhileTheUsageLoads) {
  rig.parts.cloud.server().handle("GET", ScreenRig::kUsagePath, [this](const RecordedRequest&) {
    rig.heldAnswer.wait();
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"usage", Json{{"usedBytes", 1}, {"storageBytes", 4}}}});
  });
  // Starts the rig directly, because startSignedIn() waits for the usage that is being held back.
  rig.start(rig.user);
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.heldAnswer.reached(); }));
  EXPECT_EQ(rig.text(QStringLiteral("storageSubtitle")), QStringLiteral("Speicherplatz wird geladen ..."));
  EXPECT_EQ(rig.text(QStringLiteral("usagePercent")), QStringLiteral("..."));
  EXPECT_EQ(rig.text(QStringLiteral("usageDetails")), QStringLiteral("Cloud-Status wird aktualisiert"));
  EXPECT_DOUBLE_EQ(rig.find(QStringLiteral("usageBar"))->property("value").toDouble(), 0);

  rig.heldAnswer.open();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.sync.usageLoaded(); }));
  // 1 of 4 bytes gives 25 %.
  EXPECT_EQ(rig.text(QStringLiteral("usagePercent")), QStringLiteral("25 %"));
}

// One usage answer with the texts and bar length expected for it. barFraction is kept apart from
// percent because the text is rounded and the bar is not.
struct UsageCase {
  qint64 used;
  qint64 storage;
  const char* percent;
  const char* subtitle;
  const char* details;
  double barFraction;
};

// The fixture already derives from ::testing::Test, so the parameter is added through
// WithParamInterface instead of TestWithParam.
class StorageCardTest : public SyncScreenTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(StorageCardTest, ShowsTheUsage) {
  const UsageCase& c = GetParam();
  // The third value is the number of cloud files and appears in the details text. It is set before
  // the start, which reads the usage.
  rig.answerUsage(c.used, c.storage, 3);
  startSignedIn();
  // Decoded as UTF-8, because the details contain a "·", which Latin-1 decoding would turn into
  // two characters.
  EXPECT_EQ(rig.text(QStringLiteral("usagePercent")), QString::fromUtf8(c.percent));
  EXPECT_EQ(rig.text(QStringLiteral("storageSubtitle")), QString::fromUtf8(c.subtitle));
  EXPECT_EQ(rig.text(QStringLiteral("usageDetails")), QString::fromUtf8(c.details));
  QQuickItem* bar = rig.find(QStringLiteral("usageBar"));
  QQuickItem* fill = rig.item(QStringLiteral("usageBarFill"));
  // The width is a computed floating-point number, hence the tolerance of a hundredth of a pixel.
  EXPECT_NEAR(fill->width(), bar->width() * c.barFraction, 0.01);
  // The fill is hidden at exactly zero, but visible for any share above it, even 1/1024.
  EXPECT_EQ(fill->isVisible(), c.barFraction > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Usage, StorageCardTest,
    ::testing::Values(UsageCase{0, 2147483648, "0 %", "2.00 GB frei von 2.00 GB", "0 B belegt · 3 Cloud-Dateien", 0},
                      UsageCase{1, 1024, "0 %", "1023 B frei von 1.00 KB", "1 B belegt · 3 Cloud-Dateien", 1.0 / 1024},
                      UsageCase{1, 200, "1 %", "199 B frei von 200 B", "1 B belegt · 3 Cloud-Dateien", 0.005},
                      UsageCase{1536, 2048, "75 %", "512 B frei von 2.00 KB", "1.50 KB belegt · 3 Cloud-Dateien", 0.75},
                      UsageCase{3000, 2048, "100 %", "0 B frei von 2.00 KB", "2.93 KB belegt · 3 Cloud-Dateien", 1},
                      UsageCase{500, 0, "0 %", "0 B frei von 0 B", "500 B belegt · 3 Cloud-Dateien", 0}));

TEST_F(SyncScreenTest, SignOutIsDisabledWhileTheSignInServiceIsBusy) {
  startSignedIn();
  EXPECT_TRUE(rig.enabled(QStringLiteral("signOutButton")));
  // Has to come before the sign-in below, whose answer it holds back.
  rig.holdSessionExchange();
  // Started without waiting for its result, since it cannot finish before heldAnswer is opened
  // further down.
  spawn(rig.auth.signInWithEmailPassword(QString::fromLatin1(ScreenRig::kEmail), QString::fromLatin1(ScreenRig::kPassword)));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.auth.isBusy() && rig.heldAnswer.reached(); }));
  EXPECT_FALSE(rig.enabled(QStringLiteral("signOutButton")));
  rig.heldAnswer.open();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return !rig.auth.isBusy(); }));
  EXPECT_TRUE(rig.enabled(QStringLiteral("signOutButton")));
}

// Two folders are linked and one of them is recorded as unwatched, so the notice has to name
// "Archiv" and leave out "Dokumente".
TEST_F(SyncScreenTest, AFolderTooLargeToWatchIsNamedOnceInANotice) {
  rig.storeFolders({{QStringLiteral("Dokumente"), QString()}, {QStringLiteral("Archiv"), QStringLiteral("Archiv")}}, false);
  // As the watching program stored it.
  const Json unwatched = Json::array({Json{{"path", rig.parts.folder(QStringLiteral("Archiv")).toStdString()}}});
  // Written before the start. The value is a JSON array with one object per folder, matched by its
  // local path.
  runSync(rig.parts.store->setString(QStringLiteral("ferrolyn_desktop_unwatched_folders_v1"),
                                     QString::fromStdString(unwatched.dump())));
  startSignedIn();

  ASSERT_EQ(rig.findAll(QStringLiteral("watchLimitBox")).size(), 1);
  QQuickItem* box = rig.find(QStringLiteral("watchLimitBox"));
  // Shown as a notice, since the folder is still synced by the regular check every 2 minutes.
  EXPECT_FALSE(box->property("isError").toBool());
  EXPECT_EQ(rig.text(QStringLiteral("messageText"), box),
            QStringLiteral("Änderungen in „Archiv“ bemerkt Ferrolyn nur bei der Prüfung alle 2 Minuten: Der Ordner hat "
                           "mehr Unterordner, als das System überwachen lässt. Abhilfe schafft ein höherer Wert für "
                           "fs.inotify.max_user_watches."));
}

}  // namespace

namespace {

// The switch writes into the configuration home of the test's own.
class AutostartSwitchTest : public SyncScreenTest {
 protected:
  // Runs before the test body and so before the rig is started, which keeps the entry out of the
  // user's real configuration.
  void SetUp() override {
    previous_ = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  }
  void TearDown() override {
    // qgetenv returns a null array for an unset variable and an empty one for a variable set to
    // nothing. The difference is kept, because the environment belongs to the whole process and
    // later tests see it.
    if (previous_.isNull()) {
      qunsetenv("XDG_CONFIG_HOME");
    } else {
      qputenv("XDG_CONFIG_HOME", previous_);
    }
  }
  // The place of the entry below the configuration home; its presence is what the switch stands
  // for in these tests.
  QString entryPath() const { return config.file(QStringLiteral("autostart/ferrolyn.desktop")); }
  bool checked() const { return rig.item(QStringLiteral("autostartSwitch"))->property("checked").toBool(); }

  TempFolder config;

 private:
  QByteArray previous_;
};

TEST_F(AutostartSwitchTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  startSignedIn();
  EXPECT_EQ(rig.text(QStringLiteral("autostartSwitch")), QStringLiteral("Beim Anmelden starten"));
  EXPECT_FALSE(checked());

  rig.click(QStringLiteral("autostartSwitch"));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return QFileInfo::exists(entryPath()); }));
  EXPECT_TRUE(checked());
  QFile entry(entryPath());
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  // The line breaks on both sides make sure the whole line matches, with the program path in
  // quotes and nothing after the option. The path is that of the running program, here the test
  // itself.
  EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"%1\" --background\n").arg(QCoreApplication::applicationFilePath())))
      << text.toStdString();
  EXPECT_EQ(rig.find(QStringLiteral("autostartError")), nullptr);

  // The second click has to remove the file again, not merely mark the entry as off.
  rig.click(QStringLiteral("autostartSwitch"));
  EXPECT_TRUE(ScreenRig::waitUntil([&] { return !QFileInfo::exists(entryPath()); }));
  EXPECT_FALSE(checked());
}

TEST_F(AutostartSwitchTest, AnEntryThatCannotBeWrittenLeavesTheSwitchOffAndSaysWhy) {
  // A plain file takes the name of the folder that the entry needs, so writing fails whatever
  // rights the user has.
  config.write(QStringLiteral("autostart"), "kein Ordner");
  startSignedIn();
  rig.click(QStringLiteral("autostartSwitch"));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return rig.find(QStringLiteral("autostartError")) != nullptr; }));
  // Only the start of the message is checked; the full text is printed if it differs.
  EXPECT_TRUE(rig.text(QStringLiteral("autostartError")).startsWith(QStringLiteral("Der Autostart-Ordner")))
      << rig.text(QStringLiteral("autostartError")).toStdString();
  // The switch must show what is really there, so it goes back to off after the failed write.
  EXPECT_FALSE(checked());
}

}  // namespace
