/*
 * Exercises a watch over whole folder trees with real files: what counts as a change, when a full
 * run is asked for instead, and what happens when a root needs more watches than the budget
 * allows. Each test builds a WatchRig, prepares folders, calls start, then acts on the disk and
 * reads the signals from spies. Events on disk are read while the event loop runs, that is inside
 * waitForCount. Tests that expect silence call drain first, since a count of zero could otherwise
 * mean that nothing has been read yet.
 */
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/folder_watch.h"
#include "services/sync_name_rules.h"
#include "support/temp_folder.h"

namespace {

constexpr int kPatience = 20'000;  // ms; only a broken watch takes this long

// Waits until `spy` has seen `count` signals.
bool waitForCount(QSignalSpy& spy, int count) {
  // One wait ends with the next signal, which need not be the last one wanted, hence the loop.
  // Signals seen before the call count too, and the patience starts anew with each one.
  while (spy.count() < count) {
    if (!spy.wait(kPatience)) return spy.count() >= count;
  }
  return true;
}

// A failed ASSERT only leaves this helper, and the calling test runs on. The file is closed on
// return, so its content is on its way to the watch's queue by then.
void createFile(const QString& path, const QByteArray& content = "x") {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(content), content.size());
}

// Append keeps the content, so this is a plain write to an existing file, without a truncation.
void appendTo(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::Append)) << path.toStdString();
  ASSERT_EQ(file.write("more"), 4);
}

// A watch over "root" and a "sentinel" root in a fresh folder. Removing the
// sentinel is reported as a lost root, after everything that happened
// before it: once that is seen, every earlier event has been read.
struct WatchRig {
  // Makes both roots but watches nothing yet, so that a test can put files in place that must not
  // count as changes. The budget is the number of folders that may be watched at once, over all
  // roots.
  explicit WatchRig(std::size_t budget = 10'000) : watch(budget, &leftOutByName) {
    root = temp.file(QStringLiteral("root"));
    sentinel = temp.file(QStringLiteral("sentinel"));
    QDir().mkpath(root);
    QDir().mkpath(sentinel);
  }

  QString at(const QString& relative) const { return root + u'/' + relative; }
  // Watches the roots: "root", `others`, then the sentinel.
  void start() { watch.setRoots(QStringList{root} + others + QStringList{sentinel}); }

  // Reads everything that happened so far; the sentinel is watched again
  // afterwards.
  void drain() {
    // Counted from here, because a test may have lost another root before.
    const int before = fullRuns.count();
    // The sentinel must be watched at this point, so drain needs an earlier start or a setRoots
    // that names it.
    ASSERT_TRUE(QDir(sentinel).removeRecursively());
    ASSERT_TRUE(waitForCount(fullRuns, before + 1));
    QDir().mkpath(sentinel);
    start();
  }

  // The order of the members matters: the spies connect to the watch and have to follow it, and
  // temp comes first so that the folders outlive the watch.
  TempFolder temp;
  QString root;
  QString sentinel;
  QStringList others;
  FolderWatch watch;
  QSignalSpy changes{&watch, &FolderWatch::changed};
  QSignalSpy fullRuns{&watch, &FolderWatch::needsFullRun};
  QSignalSpy limits{&watch, &FolderWatch::limitReached};
};

struct ChangeCase {
  const char* name;
  std::function<void(WatchRig&)> arrange;  // before the watch starts
  std::function<void(WatchRig&)> act;
};

TEST(FolderWatch, ChangesToKeptFilesAnywhereBelowARootAreReported) {
  const std::vector<ChangeCase> cases = {
      {"new file", {}, [](WatchRig& r) { createFile(r.at(QStringLiteral("a.txt"))); }},
      {"written file", [](WatchRig& r) { createFile(r.at(QStringLiteral("a.txt"))); },
       [](WatchRig& r) { appendTo(r.at(QStringLiteral("a.txt"))); }},
      {"file deep down", [](WatchRig& r) { QDir().mkpath(r.at(QStringLiteral("x/y/z"))); },
       [](WatchRig& r) { createFile(r.at(QStringLiteral("x/y/z/a.txt"))); }},
      {"renamed file", [](WatchRig& r) { createFile(r.at(QStringLiteral("a.txt"))); },
       [](WatchRig& r) { QFile::rename(r.at(QStringLiteral("a.txt")), r.at(QStringLiteral("b.txt"))); }},
      {"finished download renamed into place", [](WatchRig& r) { createFile(r.at(QStringLiteral("a.pdf.part"))); },
       [](WatchRig& r) { QFile::rename(r.at(QStringLiteral("a.pdf.part")), r.at(QStringLiteral("a.pdf"))); }},
      {"deleted file", [](WatchRig& r) { createFile(r.at(QStringLiteral("a.txt"))); },
       [](WatchRig& r) { QFile::remove(r.at(QStringLiteral("a.txt"))); }},
      {"touched file", [](WatchRig& r) { createFile(r.at(QStringLiteral("a.txt"))); },
       [](WatchRig& r) { ::utimensat(AT_FDCWD, QFile::encodeName(r.at(QStringLiteral("a.txt"))).constData(), nullptr, 0); }},
      // The scan leaves out hidden names, not what lies in hidden folders.
      {"file in a hidden folder", [](WatchRig& r) { QDir().mkpath(r.at(QStringLiteral(".git"))); },
       [](WatchRig& r) { createFile(r.at(QStringLiteral(".git/config"))); }},
      {"name that is not UTF-8", {},
       [](WatchRig& r) { createFile(QFile::decodeName(QFile::encodeName(r.root) + "/caf\xe9.txt")); }},
      {"folder with files moved in",
       [](WatchRig& r) {
         // Built beside the root, then moved in with a single rename: the kernel reports the
         // folder only, so its file has to be found by looking inside.
         QDir().mkpath(r.temp.file(QStringLiteral("outside/inner")));
         createFile(r.temp.file(QStringLiteral("outside/inner/a.txt")));
       },
       [](WatchRig& r) { QDir().rename(r.temp.file(QStringLiteral("outside")), r.at(QStringLiteral("moved"))); }},
  };
  // A new rig for each case, so that no event or count carries over.
  for (const ChangeCase& c : cases) {
    WatchRig rig;
    if (c.arrange) c.arrange(rig);
    rig.start();
    c.act(rig);
    // At least one signal is asked for, not exactly one, as a single action can cause several
    // events.
    EXPECT_TRUE(waitForCount(rig.changes, 1)) << c.name;
    // A full run would also pick the change up and so cover for an event that was missed.
    EXPECT_EQ(rig.fullRuns.count(), 0) << c.name;
  }
}

TEST(FolderWatch, HiddenAndTemporaryFilesStartNothing) {
  WatchRig rig;
  // Made before the start, so that its removal below is an event about a file the watch never saw
  // created.
  createFile(rig.at(QStringLiteral(".old")));
  QDir().mkpath(rig.at(QStringLiteral("sub")));
  rig.start();
  // The spellings in capitals check that case does not matter, the last two names that the rules
  // hold in subfolders as well.
  for (const char* name : {".hidden", "report.tmp", "REPORT.TMP", "notes.temp", "film.part", "setup.crdownload",
                           "Thumbs.db", "thumbs.DB", "sub/.~lock.brief.odt#", "sub/.brief.odt.x7Yq.part"}) {
    const QString path = rig.at(QString::fromUtf8(name));
    createFile(path);
    appendTo(path);
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), nullptr, 0);
  }
  // Both names are hidden; a rename to a kept name would have to be reported.
  QFile::rename(rig.at(QStringLiteral(".hidden")), rig.at(QStringLiteral(".hidden2")));
  QFile::remove(rig.at(QStringLiteral(".old")));
  // An empty folder holds nothing a run would move.
  QDir().mkpath(rig.at(QStringLiteral("empty/emptier")));

  rig.drain();
  EXPECT_EQ(rig.changes.count(), 0);
}

TEST(FolderWatch, NewSubfoldersJoinTheWatchWithWhatWasCreatedInThemFirst) {
  WatchRig rig;
  rig.start();
  // Two at this point: one watch per folder, here the root and the sentinel.
  const std::size_t watchedAtStart = rig.watch.watchCount();
  // Created faster than the watch can add the folders: the listing after
  // each new watch finds the file.
  QDir().mkpath(rig.at(QStringLiteral("a/b/c")));
  createFile(rig.at(QStringLiteral("a/b/c/early.txt")));
  ASSERT_TRUE(waitForCount(rig.changes, 1));
  // Lets all three folders join before they are counted, and brings the sentinel back into the
  // count.
  rig.drain();
  // One each for a, b and c, so 2 becomes 5.
  EXPECT_EQ(rig.watch.watchCount(), watchedAtStart + 3);

  // Otherwise a signal left from early.txt would satisfy the wait below.
  rig.changes.clear();
  createFile(rig.at(QStringLiteral("a/b/c/later.txt")));
  EXPECT_TRUE(waitForCount(rig.changes, 1));
}

TEST(FolderWatch, AFolderMovedOutLeavesTheWatchAndOneDeletedAndRecreatedRejoins) {
  WatchRig rig;
  QDir().mkpath(rig.at(QStringLiteral("away/deeper")));
  QDir().mkpath(rig.at(QStringLiteral("again")));
  rig.start();
  // Five watches: root, away, away/deeper, again and the sentinel.
  const std::size_t watchedAtStart = rig.watch.watchCount();

  ASSERT_TRUE(QDir().rename(rig.at(QStringLiteral("away")), rig.temp.file(QStringLiteral("away"))));
  ASSERT_TRUE(QDir(rig.at(QStringLiteral("again"))).removeRecursively());
  QDir().mkpath(rig.at(QStringLiteral("again")));
  rig.drain();
  // Only away and away/deeper are missing, 5 - 2 = 3: the deleted folder took its watch with it
  // and the new one of the same name got its own.
  EXPECT_EQ(rig.watch.watchCount(), watchedAtStart - 2);

  rig.changes.clear();
  // An inotify watch sticks to the folder and not to its path, so it would go on reporting from
  // the new place if it were not removed.
  createFile(rig.temp.file(QStringLiteral("away/deeper/gone.txt")));
  rig.drain();
  EXPECT_EQ(rig.changes.count(), 0) << "a folder outside the roots is not watched";

  createFile(rig.at(QStringLiteral("again/back.txt")));
  EXPECT_TRUE(waitForCount(rig.changes, 1));
}

TEST(FolderWatch, ALostRootAsksForAFullRunAndIsWatchedAgainOnceBack) {
  WatchRig rig;
  QDir().mkpath(rig.at(QStringLiteral("sub")));
  rig.start();

  ASSERT_TRUE(QDir(rig.root).removeRecursively());
  ASSERT_TRUE(waitForCount(rig.fullRuns, 1));
  // A root that is gone must not be taken for one that needs too many watches.
  EXPECT_TRUE(rig.watch.overLimit().isEmpty());

  QDir().mkpath(rig.at(QStringLiteral("sub")));
  // The same list as before: naming a root again is what puts its returned folders back under
  // watch.
  rig.watch.setRoots({rig.root, rig.sentinel});
  rig.changes.clear();
  createFile(rig.at(QStringLiteral("sub/new.txt")));
  EXPECT_TRUE(waitForCount(rig.changes, 1));
}

TEST(FolderWatch, ARootDroppedFromTheListIsNoLongerWatched) {
  WatchRig rig;
  rig.start();
  rig.watch.setRoots({rig.sentinel});
  createFile(rig.at(QStringLiteral("a.txt")));
  // drain ends with start, which lists the root again, so the silence checked here covers the time
  // up to that point.
  rig.drain();
  EXPECT_EQ(rig.changes.count(), 0);
}

// The kernel drops events beyond fs.inotify.max_queued_events and says so
// once; what was lost, such as a new folder, only a fresh look finds.
TEST(FolderWatch, AnOverflowedQueueAsksForAFullRunAndWatchesNewFoldersAgain) {
  // The limit differs between machines, so it is read here; a very large one would need too many
  // files.
  std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
  int queued = 0;
  if (!(limit >> queued) || queued <= 0 || queued > 200'000) GTEST_SKIP() << "no usable max_queued_events";
  WatchRig rig;
  rig.start();
  // The loop does not read meanwhile: two events per file fill the queue.
  const QByteArray root = QFile::encodeName(rig.root);
  // With a limit of 16384 this makes 8292 files and 16584 events, 200 more than fit.
  for (int i = 0; i < queued / 2 + 100; ++i) {
    const QByteArray path = root + "/f" + QByteArray::number(i);
    const int descriptor = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);
  }
  // Created while the queue is full, so the event for this folder is among the lost ones.
  QDir().mkpath(rig.at(QStringLiteral("late")));

  ASSERT_TRUE(waitForCount(rig.fullRuns, 1));
  rig.changes.clear();
  // Reported only if the folder was found and watched after the overflow.
  createFile(rig.at(QStringLiteral("late/a.txt")));
  EXPECT_TRUE(waitForCount(rig.changes, 1));
}

TEST(FolderWatch, ARootBeyondTheBudgetIsLeftToTheTimerAndNamedOnce) {
  // root and its 4 folders do not fit in 4 watches; a small second root
  // and the sentinel do.
  WatchRig rig(4);
  for (const char* sub : {"a", "b", "c", "d"}) QDir().mkpath(rig.at(QString::fromUtf8(sub)));
  const QString small = rig.temp.file(QStringLiteral("small"));
  QDir().mkpath(small);
  rig.others = {small};
  rig.start();

  // No wait is needed: the budget is checked while setRoots runs.
  ASSERT_EQ(rig.limits.count(), 1);
  EXPECT_EQ(rig.limits.first().first().toString(), rig.root);
  EXPECT_EQ(rig.watch.overLimit(), QStringList{rig.root});
  // Small and the sentinel. The root keeps no watch at all, not even for the folders that would
  // have fitted.
  EXPECT_EQ(rig.watch.watchCount(), 2u);

  createFile(rig.at(QStringLiteral("a/unseen.txt")));
  // Besides reading the events, this sets the same roots again, so the oversized one is turned
  // down a second time.
  rig.drain();
  EXPECT_EQ(rig.changes.count(), 0);
  EXPECT_EQ(rig.limits.count(), 1) << "the same root is not named again";

  createFile(small + QStringLiteral("/seen.txt"));
  EXPECT_TRUE(waitForCount(rig.changes, 1));
}

TEST(FolderWatch, ARootThatGrowsBeyondTheBudgetLeavesTheWatchWhole) {
  WatchRig rig(4);
  QDir().mkpath(rig.at(QStringLiteral("a")));
  // Three of the four watches are used: root, a and the sentinel.
  rig.start();
  ASSERT_TRUE(rig.watch.overLimit().isEmpty());

  // Folder b takes the fourth watch and c would need a fifth. The root then gives up all of its
  // watches instead of being watched in part.
  QDir().mkpath(rig.at(QStringLiteral("b/c")));
  ASSERT_TRUE(waitForCount(rig.limits, 1));
  EXPECT_EQ(rig.watch.overLimit(), QStringList{rig.root});
  EXPECT_EQ(rig.watch.watchCount(), 1u) << "only the sentinel stays";
}

}  // namespace
