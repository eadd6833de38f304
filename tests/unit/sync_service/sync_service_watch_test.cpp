/*
 * Drives a sync service whose folder watch reacts to real file changes on disk. Each test sets up
 * the rig, mostly through start(), takes a baseline of engine runs and ended runs, changes files,
 * and then waits on signal spies for the runs that follow. A change passes from the watch through
 * the settle time into a run, whose result is read back from the service and the rig's cloud.
 * Baselines have to be taken after start(), because adding a folder already causes a run of its
 * own.
 */
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "services/sync_name_rules.h"
#include "sync_service_fixture.h"
#include "support/qt_printers.h"

namespace {

constexpr int kPatience = 20'000;  // ms; only a broken watch takes this long

Task<void> wait(std::chrono::milliseconds duration) { co_await delay(duration); }

// The count is the total since the spy was made, so callers pass a baseline plus what they expect.
// Signals that have already arrived count too, and the patience starts anew with each signal.
bool waitForCount(QSignalSpy& spy, int count) {
  while (spy.count() < count) {
    if (!spy.wait(kPatience)) return spy.count() >= count;
  }
  return true;
}

// The file is closed, and so flushed, when the helper returns. A failed ASSERT leaves only this
// helper; the calling test goes on. Plain WriteOnly replaces old content, so growing a file needs
// Append.
void writeFile(const QString& path, const QByteArray& content, QIODevice::OpenMode mode = QIODevice::WriteOnly) {
  QFile file(path);
  ASSERT_TRUE(file.open(mode)) << path.toStdString();
  ASSERT_EQ(file.write(content), content.size());
}

// A sync service whose local changes are watched for real, with a short
// settle time; the watch it makes is kept at hand.
class WatchedSyncService : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.settleTime = std::chrono::milliseconds(200);
    // The factory reads the budget when the service asks for a watch, so a test can still lower it
    // before start(). The service owns the watch; the raw pointer is good only as long as the
    // service keeps that watch.
    rig.watchFactory = [this] {
      auto made = std::make_unique<FolderWatch>(budget, &leftOutByName);
      watch = made.get();
      return made;
    };
  }

  // Adds the folder; its first run has ended when this returns.
  void start(const QString& folder) {
    service = rig.makeService();
    // Attached before the service starts, so the ends of the runs caused by start() are counted as
    // well.
    ends = std::make_unique<QSignalSpy>(service.get(), &FerrolynDesktopSyncService::syncNowEnded);
    runSync(service->startForAuthenticatedUser());
    rig.host.chooseNext(folder);
    runSync(service->chooseFolder());
    ASSERT_TRUE(service->isWatching());
  }

  // Lets the queued follow-up of an ended run happen.
  void letQueuedWorkRun() { runSync(wait(std::chrono::milliseconds(0))); }

  // Members are destroyed in reverse order: the spy goes before the service it listens to, and the
  // service before the rig it was made from.
  SyncServiceRig rig;
  std::size_t budget = 10'000;
  FolderWatch* watch = nullptr;
  std::unique_ptr<FerrolynDesktopSyncService> service;
  std::unique_ptr<QSignalSpy> ends;
};

TEST_F(WatchedSyncService, ChangesSettleIntoOneRunWhileAFileBeingWrittenPostponesIt) {
  // Long enough that a loaded machine cannot let it pass between two writes.
  rig.settleTime = std::chrono::milliseconds(1500);
  const QString folder = rig.folder(QStringLiteral("Belege"));
  start(folder);
  const int runsBefore = rig.engineRuns();
  const int endsBefore = ends->count();

  // Possible only after start(), since the factory sets the pointer when the watch is made.
  QSignalSpy seen(watch, &FolderWatch::changed);
  for (int i = 0; i < 4; ++i) writeFile(folder + QStringLiteral("/b%1.txt").arg(i), "beta");
  // A large file arriving in parts: each part puts the run off.
  for (int part = 0; part < 5; ++part) {
    writeFile(folder + QStringLiteral("/scan.pdf"), QByteArray(4096, char('a' + part)), QIODevice::Append);
    // Read after the write, so the loop goes on only when the event loop has delivered a further
    // report from the watch.
    const int seenBefore = seen.count();
    ASSERT_TRUE(waitForCount(seen, seenBefore + 1));
  }

  ASSERT_TRUE(waitForCount(*ends, endsBefore + 1));
  EXPECT_EQ(rig.engineRuns(), runsBefore + 1);
  // Four small files plus scan.pdf, which counts once although it was written in five parts.
  EXPECT_EQ(service->lastResult().uploaded, 5);
  QByteArray whole;
  for (int part = 0; part < 5; ++part) whole += QByteArray(4096, char('a' + part));
  EXPECT_EQ(rig.cloud.tree()["scan.pdf"], whole.toStdString());
  // A superfluous follow-up would start here and show up as an active run.
  letQueuedWorkRun();
  EXPECT_FALSE(service->syncNowActive());
}

TEST_F(WatchedSyncService, AChangeDuringARunLeadsToExactlyOneMoreRun) {
  const QString folder = rig.folder(QStringLiteral("Belege"));
  start(folder);
  const int runsBefore = rig.engineRuns();
  const int endsBefore = ends->count();

  HeldListRequest held(rig.cloud);
  // Spawned instead of run to its end, because the run cannot finish until the held request is
  // released further down.
  spawn(service->syncNow());
  // Polls at 5 ms for up to 4000 rounds, about 20 seconds, the same patience as elsewhere.
  for (int i = 0; i < 4000 && !held.standing; ++i) runSync(wait(std::chrono::milliseconds(5)));
  ASSERT_TRUE(held.standing);

  QSignalSpy seen(watch, &FolderWatch::changed);
  for (int i = 0; i < 3; ++i) {
    writeFile(folder + QStringLiteral("/during%1.txt").arg(i), "during");
    ASSERT_TRUE(waitForCount(seen, i + 1));
  }
  // The changes settle while the run still stands.
  runSync(wait(rig.settleTime * 3));
  ASSERT_TRUE(service->syncNowActive());
  held.released = true;

  // One end belongs to the held run and one to its follow-up. The baseline was taken before both,
  // hence two engine runs for three changed files.
  ASSERT_TRUE(waitForCount(*ends, endsBefore + 2));
  letQueuedWorkRun();
  EXPECT_FALSE(service->syncNowActive());
  EXPECT_EQ(rig.engineRuns(), runsBefore + 2);
}

TEST_F(WatchedSyncService, AnOverflowOfIgnoredEventsStillLeadsToAFullRun) {
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  // The loop below creates files in proportion to this limit, so a very large one would make the
  // test too slow.
  if (!(limit >> queued) || queued <= 0 || queued > 200'000) GTEST_SKIP() << "no usable max_queued_events";
  const QString folder = rig.folder(QStringLiteral("Belege"));
  start(folder);
  const int runsBefore = rig.engineRuns();
  const int endsBefore = ends->count();

  // Hidden names start nothing by themselves; lost events always do.
  const QByteArray root = QFile::encodeName(folder);
  // Counts on two events per file: a limit of 16384 gives 8292 files and 16584 events. No Qt
  // events are processed inside the loop, so the queue is not drained from here while it fills.
  for (int i = 0; i < queued / 2 + 100; ++i) {
    const QByteArray path = root + "/.cache" + QByteArray::number(i);
    const int descriptor = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
  }

  ASSERT_TRUE(waitForCount(*ends, endsBefore + 1));
  EXPECT_EQ(rig.engineRuns(), runsBefore + 1);
}

TEST_F(WatchedSyncService, AFolderDeletedAndRecreatedIsWatchedAgainAfterTheNextRun) {
  const QString kept = rig.folder(QStringLiteral("Kept"));
  const QString gone = rig.folder(QStringLiteral("Gone"));
  start(kept);
  rig.host.chooseNext(gone);
  runSync(service->chooseFolder());
  const int endsBefore = ends->count();

  // Its loss asks for a run, which finds the folder missing.
  ASSERT_TRUE(QDir(gone).removeRecursively());
  ASSERT_TRUE(waitForCount(*ends, endsBefore + 1));
  EXPECT_TRUE(service->errorMessage().has_value());

  QDir().mkpath(gone);
  // The tick stands in for the periodic timer. The run it starts finds the folder again, after
  // which the watch has to cover it once more.
  rig.timers.tick();
  ASSERT_TRUE(waitForCount(*ends, endsBefore + 2));
  // Any queued follow-up gets its chance before the baseline is taken, so it cannot be mistaken
  // for the run caused by back.txt.
  letQueuedWorkRun();
  const int runsBefore = rig.engineRuns();

  writeFile(gone + QStringLiteral("/back.txt"), "back");
  ASSERT_TRUE(waitForCount(*ends, endsBefore + 3));
  EXPECT_EQ(rig.engineRuns(), runsBefore + 1);
  // With two folders chosen, the cloud path begins with the folder's name; the single folder in
  // the first test has its files at the root.
  EXPECT_EQ(rig.cloud.tree()["Gone/back.txt"], "back");
}

TEST_F(WatchedSyncService, AFolderBeyondTheBudgetIsNamedOnTheScreenAndToOtherPrograms) {
  // inotify needs one watch per directory: the folder itself and its three subfolders make four,
  // one more than allowed.
  budget = 3;
  const QString big = rig.folder(QStringLiteral("Archiv"));
  for (const char* sub : {"2019", "2020", "2021"}) QDir().mkpath(big + u'/' + QString::fromUtf8(sub));
  start(big);

  EXPECT_TRUE(service->hasTimer()) << "the timer covers the folder";
  EXPECT_EQ(service->unwatchedFolders(), QStringList{big});
  const QString notice = service->watchLimitNotice();
  EXPECT_TRUE(notice.contains(QStringLiteral("„Archiv“"))) << notice.toStdString();
  EXPECT_TRUE(notice.contains(QStringLiteral("fs.inotify.max_user_watches"))) << notice.toStdString();

  // The command line reads it from the shared preferences.
  auto other = rig.makeService();
  runSync(other->initialize());
  EXPECT_EQ(other->unwatchedFolders(), QStringList{big});
  EXPECT_EQ(other->watchLimitNotice(), notice);

  // Once the folder is gone from the list, so is the notice.
  runSync(service->unlinkFolder(big));
  EXPECT_TRUE(service->watchLimitNotice().isEmpty());
}

TEST_F(WatchedSyncService, AOneOffCommandWatchesNothing) {
  // The service is never started for a user here, so choosing a folder sets up the timer but no
  // watch.
  service = rig.makeService();
  rig.host.chooseNext(rig.folder(QStringLiteral("Belege")));
  runSync(service->chooseFolder());
  EXPECT_TRUE(service->hasTimer());
  EXPECT_FALSE(service->isWatching());
}

TEST_F(WatchedSyncService, TheWatchEndsWithTheTimer) {
  const QString folder = rig.folder(QStringLiteral("Belege"));
  start(folder);
  runSync(service->pauseForSignOut());
  EXPECT_FALSE(service->isWatching());
  EXPECT_FALSE(service->hasTimer());
}

}  // namespace
