// Names that stand for something else by the time the run reads or writes
// them: a file swapped for a link, another file, a folder or a named pipe
// after the scan; a folder swapped for a link, or a file put at the target,
// while a download is under way. Nothing outside the root may be read or
// written, and nothing the user has may be replaced.
#include "sync_fixture.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

using namespace sync_test;

class SwapTest;

// When the run reaches `path` in `phase`, `swap` changes the root "A"
// once; for a download it runs while the blob is requested.
struct SwapCase {
  const char* name;
  void (*arrange)(SwapTest&);
  FerrolynSyncProgress::Phase phase;
  const char* path;
  void (*swap)(SwapTest&);
  const char* skippedMessage;  // "@root" stands for the root's path, "@path" for `path`
  Tree local;                  // below roots/A, "@outside" for the outside folder
  Tree cloud;
};

void PrintTo(const SwapCase& c, std::ostream* out) { *out << c.name; }

class SwapTest : public SyncEngineTest, public ::testing::WithParamInterface<SwapCase> {
 public:
  using SyncEngineTest::cloud;
  using SyncEngineTest::setModified;
  using SyncEngineTest::sync;
  using SyncEngineTest::syncRoot;
  using SyncEngineTest::write;

  QString rootA() const { return root(QStringLiteral("A")); }
  QString inRoot(const QString& relative) const { return rootA() + u'/' + relative; }
  QString outside() const {
    const QString path = folder.file(QStringLiteral("outside"));
    QDir().mkpath(path);
    return path;
  }
  void linkInRoot(const QString& relative, const QString& target) const {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(inRoot(relative)).constData()), 0);
  }
  void removeInRoot(const QString& relative) const {
    if (!QFile::remove(inRoot(relative))) QDir(inRoot(relative)).removeRecursively();
  }
  void renameInRoot(const QString& from, const QString& to) const {
    ASSERT_EQ(::rename(QFile::encodeName(inRoot(from)).constData(), QFile::encodeName(inRoot(to)).constData()), 0);
  }

  // The tree of the root with the outside folder's path written "@outside".
  Tree rootTree() const {
    Tree tree;
    const std::string outsidePath = outside().toStdString();
    for (auto [path, content] : treeOf(rootA())) {
      if (const auto at = content.find(outsidePath); at != std::string::npos) content.replace(at, outsidePath.size(), "@outside");
      tree[path] = content;
    }
    return tree;
  }
};

const Tree kOutside = {{"secret.txt", "outside secret"}, {"sub/b.txt", "outside b"}};

const char* const kReplaced =
    "Die lokale Datei @root/@path wurde seit dem Durchsuchen durch eine Verknüpfung, einen Ordner oder eine andere Datei "
    "ersetzt und wird in diesem Lauf übersprungen.";

void upB(SwapTest& t) { t.write(QStringLiteral("A/b.txt"), "mine"); }

// b.txt went up in an earlier run and has been touched since, so the run
// reads its content before it plans.
void syncedThenTouched(SwapTest& t) {
  t.write(QStringLiteral("A/b.txt"), "mine");
  t.sync({t.syncRoot(QStringLiteral("A"))});
  t.setModified(QStringLiteral("A/b.txt"), 1'700'000'000'000);
}

using Phase = FerrolynSyncProgress::Phase;

const std::vector<SwapCase> kCases = {
    {"FileSwappedForALinkBeforeItsUpload", upB, Phase::Checking, "b.txt",
     [](SwapTest& t) {
       t.removeInRoot(QStringLiteral("b.txt"));
       t.linkInRoot(QStringLiteral("b.txt"), t.outside() + QStringLiteral("/secret.txt"));
     },
     kReplaced, {{"b.txt", "-> @outside/secret.txt"}}, {}},
    {"FileSwappedForAnotherFileBeforeItsUpload", upB, Phase::Checking, "b.txt",
     [](SwapTest& t) {
       t.write(QStringLiteral("A/other.bin"), "another file");
       t.renameInRoot(QStringLiteral("other.bin"), QStringLiteral("b.txt"));
     },
     kReplaced, {{"b.txt", "another file"}}, {}},
    {"FileSwappedForAFolderBeforeItsUpload", upB, Phase::Checking, "b.txt",
     [](SwapTest& t) {
       t.removeInRoot(QStringLiteral("b.txt"));
       t.write(QStringLiteral("A/b.txt/inner.txt"), "inner");
     },
     kReplaced, {{"b.txt/inner.txt", "inner"}}, {}},
    {"FileSwappedForANamedPipeBeforeItsUpload", upB, Phase::Checking, "b.txt",
     [](SwapTest& t) {
       t.removeInRoot(QStringLiteral("b.txt"));
       ASSERT_EQ(::mkfifo(QFile::encodeName(t.inRoot(QStringLiteral("b.txt"))).constData(), 0600), 0);
     },
     kReplaced, {}, {}},
    {"FolderSwappedForALinkBeforeAnUpload",
     [](SwapTest& t) { t.write(QStringLiteral("A/sub/b.txt"), "mine"); }, Phase::Checking, "sub/b.txt",
     [](SwapTest& t) {
       t.removeInRoot(QStringLiteral("sub"));
       t.linkInRoot(QStringLiteral("sub"), t.outside() + QStringLiteral("/sub"));
     },
     kReplaced, {{"sub", "-> @outside/sub"}}, {}},
    {"FileSwappedForALinkBeforeItsDigest", syncedThenTouched, Phase::Scanning, "b.txt",
     [](SwapTest& t) {
       t.removeInRoot(QStringLiteral("b.txt"));
       t.linkInRoot(QStringLiteral("b.txt"), t.outside() + QStringLiteral("/secret.txt"));
     },
     kReplaced, {{"b.txt", "-> @outside/secret.txt"}}, {{"b.txt", "mine"}}},
    {"FolderSwappedForALinkDuringADownload",
     [](SwapTest& t) {
       t.write(QStringLiteral("A/docs/other.txt"), "other");
       t.cloud.addFile("docs/x.txt", "cloud x");
     },
     Phase::Downloading, "docs/x.txt",
     [](SwapTest& t) {
       t.renameInRoot(QStringLiteral("docs"), QStringLiteral("docs-old"));
       t.linkInRoot(QStringLiteral("docs"), t.outside());
     },
     "Der Ordner von @root/docs/x.txt wurde während des Downloads verschoben oder ersetzt; die Datei wird in diesem "
     "Lauf übersprungen.",
     {{"docs", "-> @outside"}, {"docs-old/other.txt", "other"}},
     {{"docs/other.txt", "other"}, {"docs/x.txt", "cloud x"}}},
    {"FolderMovedOutOfTheRootDuringADownload",
     [](SwapTest& t) { t.cloud.addFile("new/x.txt", "cloud x"); }, Phase::Downloading, "new/x.txt",
     [](SwapTest& t) {
       ASSERT_EQ(::rename(QFile::encodeName(t.inRoot(QStringLiteral("new"))).constData(),
                          QFile::encodeName(t.outside() + QStringLiteral("/new")).constData()),
                 0);
     },
     "Der Ordner von @root/new/x.txt wurde während des Downloads verschoben oder ersetzt; die Datei wird in diesem "
     "Lauf übersprungen.",
     {}, {{"new/x.txt", "cloud x"}}},
    {"FileCreatedAtTheTargetDuringADownload", [](SwapTest& t) { t.cloud.addFile("x.txt", "cloud x"); },
     Phase::Downloading, "x.txt", [](SwapTest& t) { t.write(QStringLiteral("A/x.txt"), "the user's own"); },
     "@root/x.txt ist während des Downloads entstanden und bleibt unverändert; die Datei wird in diesem Lauf "
     "übersprungen.",
     {{"x.txt", "the user's own"}}, {{"x.txt", "cloud x"}}},
};

TEST_P(SwapTest, NothingOutsideIsReadOrWrittenAndNothingIsReplaced) {
  const SwapCase& c = GetParam();
  folder.write(QStringLiteral("outside/secret.txt"), "outside secret");
  folder.write(QStringLiteral("outside/sub/b.txt"), "outside b");
  c.arrange(*this);

  bool swapped = false;
  const auto swap = [&] {
    if (swapped) return;
    swapped = true;
    c.swap(*this);
  };
  if (c.phase == Phase::Downloading) {
    // While the blob is asked for, the target's folder is open already.
    const std::string content = cloud.tree().at(c.path);
    cloud.server().handle("GET", "/blob/download", [&, content](const RecordedRequest&) {
      swap();
      return ScriptedAnswer::text(200, content, "application/octet-stream");
    });
  } else {
    QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(), [&](const FerrolynSyncProgress& p) {
      if (p.phase == c.phase && p.cloudPath == QString::fromUtf8(c.path)) swap();
    });
  }
  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  ASSERT_TRUE(swapped);

  const QString message =
      QString::fromUtf8(c.skippedMessage).replace(QStringLiteral("@root"), rootA())
          .replace(QStringLiteral("@path"), QString::fromUtf8(c.path));
  EXPECT_EQ(result.skipped, (QList<FerrolynSkippedFile>{{QString::fromUtf8(c.path), message}}));
  EXPECT_EQ(rootTree(), c.local);
  EXPECT_EQ(cloud.tree(), Tree(c.cloud.begin(), c.cloud.end()));
  EXPECT_EQ(treeOf(outside()), kOutside);
  EXPECT_EQ(record(QString::fromUtf8(c.path)) != nullptr, c.phase == Phase::Scanning);
}

INSTANTIATE_TEST_SUITE_P(Cases, SwapTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

}  // namespace
