// What a run must never do: write outside its root, through a link, or over
// a file it did not write itself; and refusals before any request.
#include "sync_fixture.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <vector>

namespace {

using namespace sync_test;

// Target comes first, as in symlink(2), and need not exist, which the dangling link case relies
// on. The function has to return void because ASSERT_EQ leaves it with a bare return on failure.
void link(const QString& target, const QString& at) {
  ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()), 0) << at.toStdString();
}

// UnsafeCase only names this class in a function signature, so an incomplete type is enough there;
// the class itself needs UnsafeCase complete for its base.
class SafetyTest;

struct UnsafeCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table can't capture; whatever they need comes
  // through the fixture.
  void (*arrange)(SafetyTest&);
  FerrolynSyncResult expected;
  Tree local;    // below roots/, "@outside" standing for the outside folder
  Tree outside;  // the folder beside roots/, which no run may touch
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const UnsafeCase& c, std::ostream* out) { *out << c.name; }

// The using-declarations make fixture members public, since the table's lambdas stand outside the
// class and could not reach them otherwise.
class SafetyTest : public SyncEngineTest, public ::testing::WithParamInterface<UnsafeCase> {
 public:
  using SyncEngineTest::cloud;
  using SyncEngineTest::root;
  using SyncEngineTest::write;

  // Creates the folder on each call, which does nothing once it is there, so callers need no
  // set-up order.
  QString outside() const {
    const QString path = folder.file(QStringLiteral("outside"));
    QDir().mkpath(path);
    return path;
  }
  void writeOutside(const QString& relative, const QByteArray& content) const {
    folder.write(QStringLiteral("outside/") + relative, content);
  }
  void linkInRoot(const QString& relative, const QString& target) const {
    link(target, root(QStringLiteral("A")) + u'/' + relative);
  }

  // The local tree with the outside folder's path written as "@outside".
  Tree localTreeWithPlaceholder() const {
    Tree tree;
    const std::string outsidePath = outside().toStdString();
    // Binds by value because content is edited before it goes into the new tree. A link shows up
    // as "-> " and its target, so a link to the outside folder becomes "-> @outside", which the
    // table can state without knowing the temporary path.
    for (auto [path, content] : localTree()) {
      if (const auto at = content.find(outsidePath); at != std::string::npos) content.replace(at, outsidePath.size(), "@outside");
      tree[path] = content;
    }
    return tree;
  }
};

const std::vector<UnsafeCase> kUnsafeCases = {
    {"LinkedFolderLeadsNowhere",
     [](SafetyTest& t) {
       // The three cloud paths cover three ways through the link: replacing an existing file,
       // adding a new one, and creating a subfolder first. Outside must still hold just passwd
       // with its old content.
       t.writeOutside(QStringLiteral("passwd"), "root:x:0:0");
       t.linkInRoot(QStringLiteral("link"), t.outside());
       t.cloud.addFile("link/passwd", "evil");
       t.cloud.addFile("link/new.txt", "evil");
       t.cloud.addFile("link/deeper/new.txt", "evil");
     },
     {0, 0, 0, 3},
     {{"A/link", "-> @outside"}},
     {{"passwd", "root:x:0:0"}}},
    {"LinkAtTheTargetIsNotWrittenThrough",
     [](SafetyTest& t) {
       t.writeOutside(QStringLiteral("target.txt"), "precious");
       t.linkInRoot(QStringLiteral("t.txt"), t.outside() + QStringLiteral("/target.txt"));
       // A check that follows links would find nothing here and take the name as free, and opening
       // it for writing would then create missing.txt outside. The expected outside tree holds
       // only target.txt.
       t.linkInRoot(QStringLiteral("dangling.txt"), t.outside() + QStringLiteral("/missing.txt"));
       t.cloud.addFile("t.txt", "evil");
       t.cloud.addFile("dangling.txt", "evil");
     },
     {0, 0, 0, 2},
     {{"A/dangling.txt", "-> @outside/missing.txt"}, {"A/t.txt", "-> @outside/target.txt"}},
     {{"target.txt", "precious"}}},
    {"FilesLeftOutOfTheScanAreNotReplaced",
     [](SafetyTest& t) {
       // The scan passes over these three (the first expected number is 0), so the run can't know
       // of them from its list; the download itself has to notice that the name is taken.
       // fresh.txt shows that downloads do work: four cloud files, one fetched.
       t.write(QStringLiteral("A/.secret"), "mine");
       t.write(QStringLiteral("A/empty.txt"), "");
       t.write(QStringLiteral("A/draft.tmp"), "draft");
       t.cloud.addFile(".secret", "theirs");
       t.cloud.addFile("empty.txt", "theirs");
       t.cloud.addFile("draft.tmp", "theirs");
       t.cloud.addFile("fresh.txt", "fresh");
     },
     {0, 0, 1, 4},
     {{"A/.secret", "mine"}, {"A/draft.tmp", "draft"}, {"A/empty.txt", ""}, {"A/fresh.txt", "fresh"}},
     {}},
    {"UncleanCloudPathsStayInsideAndSpareScannedFiles",
     [](SafetyTest& t) {
       // Both "/a.txt" and "./a.txt" come down to A/a.txt, so the second is reported as a
       // collision and the local content stays.
       t.write(QStringLiteral("A/a.txt"), "local");
       t.cloud.addFile("/a.txt", "cloud");
       t.cloud.addFile("./a.txt", "cloud");
       // Parent steps are dropped rather than followed: this lands in A/escape.txt, "../.." leaves
       // no name and yields no file, and backslashes count as separators, giving A/outside/x.txt
       // inside the root. That makes the two downloads among five cloud files.
       t.cloud.addFile("../../escape.txt", "inside");
       t.cloud.addFile("../..", "nothing");
       t.cloud.addFile("..\\..\\outside\\x.txt", "inside");
     },
     {1, 1, 2, 5,
      {{QStringLiteral("./a.txt"),
        QStringLiteral("Der Cloud-Pfad „./a.txt“ führt zur selben lokalen Datei wie „/a.txt“ und wird übersprungen.")}}},
     {{"A/a.txt", "local"}, {"A/escape.txt", "inside"}, {"A/outside/x.txt", "inside"}},
     {}},
    {"AFolderInTheWayOfADownloadIsLeftAlone",
     [](SafetyTest& t) {
       // The cloud file's name is already a local directory, so writing it would mean removing
       // Docs along with inner.txt.
       t.write(QStringLiteral("A/Docs/inner.txt"), "inner");
       t.cloud.addFile("Docs", "a file where a folder is");
     },
     {1, 1, 0, 1},
     {{"A/Docs/inner.txt", "inner"}},
     {}},
};

TEST_P(SafetyTest, NothingIsWrittenWhereItMustNotBe) {
  const UnsafeCase& unsafe = GetParam();
  // Ensures the folder exists for the cases that never use it, before its tree is compared.
  outside();
  unsafe.arrange(*this);
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), unsafe.expected);
  EXPECT_EQ(localTreeWithPlaceholder(), unsafe.local);
  EXPECT_EQ(treeOf(outside()), unsafe.outside);
  // A second run finds the same and still leaves everything as it is.
  FerrolynSyncResult again = sync({syncRoot(QStringLiteral("A"))});
  // Not compared with unsafe.expected, since the first run may have fetched files: fresh.txt
  // counts once there and must not be fetched again here.
  EXPECT_EQ(again.downloaded, 0);
  EXPECT_EQ(localTreeWithPlaceholder(), unsafe.local);
  EXPECT_EQ(treeOf(outside()), unsafe.outside);
}

INSTANTIATE_TEST_SUITE_P(Cases, SafetyTest, ::testing::ValuesIn(kUnsafeCases),
                         [](const ::testing::TestParamInfo<UnsafeCase>& info) { return std::string(info.param.name); });

// --- refusals before anything is sent ---

struct RefusalCase {
  const char* name;
  // Roots and message are functions because their paths lie in the fixture's temporary folder,
  // known only while a test runs.
  QList<FerrolynSyncRoot> (*roots)(SyncEngineTest&);
  std::string (*message)(SyncEngineTest&);
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public SyncEngineTest, public ::testing::WithParamInterface<RefusalCase> {
 public:
  using SyncEngineTest::folder;
  using SyncEngineTest::syncRoot;
};

const std::vector<RefusalCase> kRefusals = {
    {"NoRoots", [](SyncEngineTest&) { return QList<FerrolynSyncRoot>{}; },
     [](SyncEngineTest&) { return std::string("Es ist kein Sync-Ordner ausgewählt."); }},
    {"OnlyBlankPaths",
     [](SyncEngineTest&) {
       // Blank entries are dropped before the check for an empty selection, so two of them give
       // the same message as no roots at all.
       return QList<FerrolynSyncRoot>{{QStringLiteral(""), QStringLiteral("Docs")}, {QStringLiteral(" \t "), {}}};
     },
     [](SyncEngineTest&) { return std::string("Es ist kein Sync-Ordner ausgewählt."); }},
    {"MissingFolderAfterAnExistingOne",
     [](SyncEngineTest& t) {
       // The downcast holds because these functions are called only from RefusalTest's own body
       // with *this. The bad root comes second, so every root has to be checked before the first
       // request; the trailing space must survive into the message.
       const auto& r = static_cast<RefusalTest&>(t);
       return QList<FerrolynSyncRoot>{r.syncRoot(QStringLiteral("A")),
                                      {r.folder.file(QStringLiteral("roots/gone ")), {}}};
     },
     [](SyncEngineTest& t) {
       return "Der gewählte Ferrolyn-Ordner existiert nicht: " +
              static_cast<RefusalTest&>(t).folder.file(QStringLiteral("roots/gone ")).toStdString();
     }},
    {"AFileIsNoFolder",
     [](SyncEngineTest& t) {
       const auto& r = static_cast<RefusalTest&>(t);
       // The path exists but is no directory, and is refused with the same message as a missing
       // one.
       return QList<FerrolynSyncRoot>{{r.folder.write(QStringLiteral("plain.txt"), "x"), {}}};
     },
     [](SyncEngineTest& t) {
       return "Der gewählte Ferrolyn-Ordner existiert nicht: " +
              static_cast<RefusalTest&>(t).folder.file(QStringLiteral("plain.txt")).toStdString();
     }},
};

TEST_P(RefusalTest, RefusesBeforeAnyRequest) {
  const QList<FerrolynSyncRoot> roots = GetParam().roots(*this);
  try {
    runSync(store->synchronizeDirectories(roots));
    // Reached only if nothing was thrown; FAIL returns at once, so the checks below don't run
    // after a wrongly successful run.
    FAIL() << "the run succeeded";
  } catch (const FerrolynSyncException& error) {
    EXPECT_EQ(error.message().toStdString(), GetParam().message(*this));
    EXPECT_STREQ(error.what(), GetParam().message(*this).c_str());
  }
  EXPECT_TRUE(cloud.server().requests().empty());
  // A refusal must leave no saved state either, not just send nothing.
  EXPECT_EQ(runSync(preferences->getString(QStringLiteral("ferrolyn_desktop_files_v1"))), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// --- a file that vanishes between scan and upload ---

TEST_F(SyncEngineTest, AFileThatVanishesBeforeItsUploadIsSkippedWithoutARecord) {
  write(QStringLiteral("A/a.txt"), "alpha");
  write(QStringLiteral("A/b.txt"), "bravo");
  write(QStringLiteral("A/c.txt"), "charlie");
  const QString doomed = folder.file(QStringLiteral("roots/A/b.txt"));
  // Removes b.txt once its check is announced: late enough for the scan to have listed it, early
  // enough for the upload to find it gone.
  QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(), [&](const FerrolynSyncProgress& p) {
    if (p.phase == FerrolynSyncProgress::Phase::Checking && p.cloudPath == QStringLiteral("b.txt")) QFile::remove(doomed);
  });
  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  // a.txt and c.txt lie on either side of the lost file, so a run that stopped at b.txt would
  // upload fewer than two.
  EXPECT_EQ(result.uploaded, 2);
  EXPECT_EQ(result.skipped,
            (QList<FerrolynSkippedFile>{{QStringLiteral("b.txt"), QStringLiteral("Die lokale Datei wurde nicht gefunden.")}}));
  EXPECT_NE(record(QStringLiteral("a.txt")), nullptr);
  // A record would claim a transfer that never took place.
  EXPECT_EQ(record(QStringLiteral("b.txt")), nullptr);
  EXPECT_FALSE(store->localState().contains(QStringLiteral("b.txt")));
  EXPECT_EQ(cloud.tree(), (Tree{{"a.txt", "alpha"}, {"c.txt", "charlie"}}));
}

// --- the list request and the first scan overlap ---

// The first folder vanishes just as its scan starts, while the list request
// is in flight; the run must still wait for the request before it fails.
TEST_F(SyncEngineTest, AFailedFirstScanWaitsForTheListAndTheListFailureComesFirst) {
  // The scan fails in both rounds. Its own error surfaces only when the list succeeds; when both
  // fail, the list's error wins.
  const struct {
    bool listFails;
    std::string error;
  } cases[] = {
      {false, "No such file or directory"},
      {true, "Liste kaputt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listFails);
    // Written anew each round, because the handler deletes the whole folder.
    write(QStringLiteral("A/a.txt"), "alpha");
    if (c.listFails) {
      cloud.server().answer("GET", "/api/cloud/files",
                            ScriptedAnswer::json(500, Json{{"ok", false}, {"message", "Liste kaputt"}}));
    }
    // Keeps the count of list requests below per round.
    cloud.server().clearRequests();
    const QString doomed = root(QStringLiteral("A"));
    const QMetaObject::Connection removal =
        QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(), [&](const FerrolynSyncProgress& p) {
          if (p.phase == FerrolynSyncProgress::Phase::Scanning) QDir(doomed).removeRecursively();
        });
    const std::string error = syncError({syncRoot(QStringLiteral("A"))});
    // The handler holds a reference to this round's doomed, so it must be gone before the next
    // round starts.
    QObject::disconnect(removal);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // The list was requested although the scan failed, and exactly once, so there was no retry.
    EXPECT_EQ(cloud.server().requestsTo("GET", "/api/cloud/files").size(), 1u);
    EXPECT_EQ(cloud.confirmedUploads(), 0);
  }
}

// --- progress ---

TEST_F(SyncEngineTest, ProgressFollowsTheRunWithoutChangingIt) {
  // The two sizes differ so that mixed-up upload and download byte counts would show.
  write(QStringLiteral("A/up.txt"), QByteArray(300'000, 'u'));
  cloud.addFile("down.txt", std::string(200'000, 'd'));
  std::vector<FerrolynSyncProgress> seen;
  QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(),
                   [&](const FerrolynSyncProgress& p) { seen.push_back(p); });
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{1, 1, 1, 1}));

  using Phase = FerrolynSyncProgress::Phase;
  std::vector<Phase> phases;
  for (const FerrolynSyncProgress& p : seen) {
    // Folds runs of equal phases into one entry but keeps returns: Checking, Uploading, Checking
    // would give three entries and fail the comparison.
    if (phases.empty() || phases.back() != p.phase) phases.push_back(p.phase);
  }
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::Listing, Phase::Scanning, Phase::Checking, Phase::Uploading,
                                        Phase::Downloading, Phase::Saving, Phase::Finished}));
  qint64 sent = 0, received = 0;
  for (const FerrolynSyncProgress& p : seen) {
    // Takes the highest value reported, so progress has to reach the full file size at some point,
    // however many steps it took.
    if (p.phase == Phase::Uploading && p.cloudPath == QStringLiteral("up.txt")) sent = std::max(sent, p.bytesDone);
    if (p.phase == Phase::Downloading && p.cloudPath == QStringLiteral("down.txt")) received = std::max(received, p.bytesDone);
  }
  EXPECT_EQ(sent, 300'000);
  EXPECT_EQ(received, 200'000);
  // Each file exists on one side only, so the two sides together make two files, both finished by
  // the last report.
  EXPECT_EQ(seen.back().filesDone, 2);
  EXPECT_EQ(seen.back().filesToCheck, 2);
}

}  // namespace
