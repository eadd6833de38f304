// Whole runs against the in-memory cloud: arrange a local tree and cloud
// entries, run one or more times, compare the local tree, the cloud, the
// index and the counts. Every scenario runs with one transfer at a time and
// with four: both must end in the same state.
#include "sync_fixture.h"

#include <QFile>

#include <tuple>
#include <vector>

namespace {

using namespace sync_test;

// Plays sync scenarios from a table: one test body takes a row, arranges the starting state, then
// for each step applies the optional change, syncs `roots` and compares counts and skipped paths.
// After the last step it compares both trees and calls the row's optional check. Actions are plain
// function pointers and cannot capture, so what they share goes through the fixture they are
// given: the store, the cloud, `roots`, `remembered` and `last`. Steps build on each other, so
// their order within a row matters.
class ScenarioTest;

using Action = void (*)(ScenarioTest&);

// One run of a scenario. The defaults let a row name just the leading fields: {nullptr, {3, 0, 0,
// 3}} is a run with no change before it, no error and nothing skipped.
struct SyncStep {
  Action before = nullptr;
  // In order: non-empty local files found, uploads, downloads, and entries the cloud listed before
  // this run sent anything. In LocalDeleteComesBack the second run expects {2, 0, 1, 3}: two files
  // left on disk, none sent, the deleted one fetched, three listed. Skipped files still count as
  // found or listed.
  FerrolynSyncResult expected{};  // the counts
  const char* error = nullptr;  // the run fails with this text when set
  std::vector<std::string> skipped{};  // cloud paths the run skips, in order
};

// The trees describe the state after the last run alone; what holds between two runs has to be
// checked in a step's `before`.
struct Scenario {
  const char* name;
  Action arrange;
  std::vector<SyncStep> runs;
  Tree local;  // below roots/, after the last run
  Tree cloud;  // by path, after the last run
  Action check = nullptr;
};

// GoogleTest finds this overload by the argument's type and prints the name for a failing
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const Scenario& c, std::ostream* out) { *out << c.name; }

// The parameter pairs a scenario with the number of simultaneous transfers. The using declarations
// make the fixture's members public here, because the actions are free functions and lambdas
// outside the class.
class ScenarioTest : public SyncEngineTest, public ::testing::WithParamInterface<std::tuple<Scenario, int>> {
 public:
  // Root "A" with the empty prefix, unless a scenario adds roots.
  QList<FerrolynSyncRoot> roots{syncRoot(QStringLiteral("A"))};
  // What a scenario notes in one step for a later one.
  std::string remembered;
  // Result of the latest run with its skipped list intact, so that a check can read the messages,
  // which the table does not compare.
  FerrolynSyncResult last;

  using SyncEngineTest::cloud;
  using SyncEngineTest::folder;
  using SyncEngineTest::preferences;
  using SyncEngineTest::record;
  using SyncEngineTest::restart;
  using SyncEngineTest::root;
  using SyncEngineTest::setModified;
  using SyncEngineTest::store;
  using SyncEngineTest::syncRoot;
  using SyncEngineTest::write;

  // Looks the id up among the files the cloud holds now, so call it before removing the file. With
  // duplicate paths it returns the first match.
  std::string idOf(const std::string& path) {
    for (const FakeCloud::File& file : cloud.files()) {
      if (file.relativePath == path) return file.id;
    }
    // Records a failure without ending the test; the caller goes on with an empty id.
    ADD_FAILURE() << "no cloud file " << path;
    return {};
  }
};

void threeFiles(ScenarioTest& t) {
  t.write(QStringLiteral("A/a.txt"), "alpha");
  t.write(QStringLiteral("A/b.txt"), "bravo!");
  t.write(QStringLiteral("A/Sub/c.txt"), "charlie");
}

// These trees are copied into kScenarios while that table is built. Globals of one source file are
// initialised from top to bottom, so they have to stay above it.
const Tree kThreeFiles{{"A/Sub/c.txt", "charlie"}, {"A/a.txt", "alpha"}, {"A/b.txt", "bravo!"}};
const Tree kThreeCloudFiles{{"Sub/c.txt", "charlie"}, {"a.txt", "alpha"}, {"b.txt", "bravo!"}};

void tenFiles(ScenarioTest& t) {
  for (int i = 0; i < 10; ++i) t.write(QStringLiteral("A/f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
}

// Must produce the same names and contents as tenFiles: index 4 gives "f4.txt" with "content 4"
// after the prefix, which is "A/" for the local tree and empty for the cloud.
Tree tenFilesUnder(const std::string& prefix) {
  Tree tree;
  for (int i = 0; i < 10; ++i) tree[prefix + "f" + std::to_string(i) + ".txt"] = "content " + std::to_string(i);
  return tree;
}

// Builds the expected signature from the file's present size and modification time, for tests that
// leave the time to the file system and so cannot write it as a constant.
std::string signatureOfFile(ScenarioTest& t, const QString& relative) {
  const QFileInfo info(t.folder.file(QStringLiteral("roots/") + relative));
  return FerrolynFileStore::_localSignature(info.size(), DateTime::fromMilliseconds(info.lastModified().toMSecsSinceEpoch(), false))
      .toStdString();
}

// Rows are independent, since each test gets its own fixture. A row's name becomes part of a test
// name, so it must be unique and made of letters, digits or underscores.
const std::vector<Scenario> kScenarios = {
    {"FirstRunUploadsSecondRunIsNoOp", threeFiles,
     {{nullptr, {3, 3, 0, 0}}, {nullptr, {3, 0, 0, 3}}},
     kThreeFiles, kThreeCloudFiles,
     [](ScenarioTest& t) {
       const FerrolynFile* a = t.record(QStringLiteral("a.txt"));
       // The fatal assertion leaves this lambda before the pointer is used; a path without a
       // record yields null.
       ASSERT_NE(a, nullptr);
       EXPECT_EQ(a->cloudFileId().value_or(QString()).toStdString(), t.idOf("a.txt"));
       EXPECT_EQ(a->cloudSizeBytes(), 5);
       EXPECT_EQ(a->id(), FerrolynFileStore::_stableId(QStringLiteral("a.txt")));
       // The cloud counts confirmations over all runs, so three after two runs means the second
       // sent nothing.
       EXPECT_EQ(t.cloud.confirmedUploads(), 3);
     }},
    {"TouchWithoutChangeUploadsNothingAndKeepsTheNewSignature", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {[](ScenarioTest& t) { t.setModified(QStringLiteral("A/a.txt"), 1'600'000'000'000); }, {3, 0, 0, 3}}},
     kThreeFiles, kThreeCloudFiles,
     [](ScenarioTest& t) {
       // A signature is the size, a colon and the modification time in milliseconds: "alpha" has 5
       // bytes and the step set the time to 1600000000000. The content stayed the same, so the new
       // time is recorded without an upload.
       EXPECT_EQ(t.store->localState().value(QStringLiteral("a.txt")).toStdString(), "5:1600000000000");
       EXPECT_EQ(t.cloud.confirmedUploads(), 3);
     }},
    {"SameSizeEditUploads", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {[](ScenarioTest& t) {
         // Five bytes like "alpha", so the size gives no hint of the edit.
         t.write(QStringLiteral("A/a.txt"), "ALPHA");
         // Sets a time that surely differs from the first one. Left to the clock, two quick writes
         // could share a time stamp and, with equal sizes, a signature.
         t.setModified(QStringLiteral("A/a.txt"), 1'600'000'000'000);
       },
       {3, 1, 0, 3}}},
     {{"A/Sub/c.txt", "charlie"}, {"A/a.txt", "ALPHA"}, {"A/b.txt", "bravo!"}},
     {{"Sub/c.txt", "charlie"}, {"a.txt", "ALPHA"}, {"b.txt", "bravo!"}},
     [](ScenarioTest& t) { EXPECT_EQ(t.cloud.files().size(), 3u) << "the edit replaces the cloud copy"; }},
    {"LocalDeleteComesBack", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {[](ScenarioTest& t) { QFile::remove(t.folder.file(QStringLiteral("roots/A/Sub/c.txt"))); }, {2, 0, 1, 3}},
      {nullptr, {3, 0, 0, 3}}},
     kThreeFiles, kThreeCloudFiles},
    {"CloudDeleteLeavesBothAndKeepsTheId", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {[](ScenarioTest& t) {
         // Noted before the removal, because afterwards idOf no longer finds the file and the
         // check needs the old id.
         t.remembered = t.idOf("a.txt");
         t.cloud.removeFile(t.remembered);
       },
       {3, 0, 0, 2}}},
     kThreeFiles, {{"Sub/c.txt", "charlie"}, {"b.txt", "bravo!"}},
     [](ScenarioTest& t) {
       const FerrolynFile* a = t.record(QStringLiteral("a.txt"));
       ASSERT_NE(a, nullptr);
       // The record still carries the id of the removed cloud file. The run's {3, 0, 0, 2} shows
       // that the unchanged local file is not sent again.
       EXPECT_EQ(a->cloudFileId(), QString::fromStdString(t.remembered));
     }},
    {"EmptyFileIsIgnored",
     [](ScenarioTest& t) {
       t.write(QStringLiteral("A/a.txt"), "alpha");
       // Stays on disk and in the expected local tree, but is left out of the count of files
       // found, which is 1 in both runs.
       t.write(QStringLiteral("A/empty.txt"), "");
     },
     {{nullptr, {1, 1, 0, 0}}, {nullptr, {1, 0, 0, 1}}},
     {{"A/a.txt", "alpha"}, {"A/empty.txt", ""}}, {{"a.txt", "alpha"}}},
    // One local file cannot hold both: the newer comes down, the other is
    // left out on every run.
    {"OfDuplicateCloudPathsTheNewerComesDown",
     [](ScenarioTest& t) {
       t.root(QStringLiteral("A"));
       t.cloud.addFile("d.txt", "first");
       // Added last, so this is the newer of the two. Both stay in the cloud, as the listed count
       // of 2 shows in each run; the tree is keyed by path and shows one.
       t.cloud.addFile("d.txt", "second");
     },
     {{nullptr, {0, 0, 1, 2}, nullptr, {"d.txt"}}, {nullptr, {1, 0, 0, 2}, nullptr, {"d.txt"}}},
     {{"A/d.txt", "second"}}, {{"d.txt", "second"}},
     [](ScenarioTest& t) {
       const FerrolynFile* d = t.record(QStringLiteral("d.txt"));
       ASSERT_NE(d, nullptr);
       EXPECT_EQ(d->cloudFileId(), QString::fromStdString(t.cloud.files()[1].id));
       // _stableId is the SHA-1 of a text's UTF-8 bytes: here, of the content on disk.
       EXPECT_EQ(t.store->localHashState().value(QStringLiteral("d.txt")),
                 FerrolynFileStore::_stableId(QStringLiteral("second")));
     }},
    // Sending both would swap the cloud copy on every run.
    {"TwoRootsWithOneCloudPathUploadTheFirstAndSkipTheSecondOnEveryRun",
     [](ScenarioTest& t) {
       // Both roots reach the same cloud path: A has no prefix, so A/Docs/x.txt becomes
       // Docs/x.txt, and B puts Docs in front of x.txt. The order of this list decides which file
       // is sent.
       t.roots = {t.syncRoot(QStringLiteral("A")), t.syncRoot(QStringLiteral("B"), QStringLiteral("Docs"))};
       t.write(QStringLiteral("A/Docs/x.txt"), "from A!");
       t.write(QStringLiteral("B/x.txt"), "from B");
     },
     {{nullptr, {2, 1, 0, 0}, nullptr, {"Docs/x.txt"}}, {nullptr, {2, 0, 0, 1}, nullptr, {"Docs/x.txt"}}},
     {{"A/Docs/x.txt", "from A!"}, {"B/x.txt", "from B"}}, {{"Docs/x.txt", "from A!"}},
     [](ScenarioTest& t) {
       const FerrolynFile* x = t.record(QStringLiteral("Docs/x.txt"));
       ASSERT_NE(x, nullptr);
       // The single record for the cloud path must point to the file that was sent, not to the
       // skipped one from B.
       EXPECT_EQ(x->localPath(), t.root(QStringLiteral("A")) + QStringLiteral("/Docs/x.txt"));
       EXPECT_EQ(t.cloud.confirmedUploads(), 1);
       // Fatal, because first() must not be called on an empty list.
       ASSERT_EQ(t.last.skipped.size(), 1);
       const QString& message = t.last.skipped.first().message;
       // The message has to name both local files, since the skipped path alone, Docs/x.txt, does
       // not tell which two collide.
       EXPECT_TRUE(message.contains(t.root(QStringLiteral("A")) + QStringLiteral("/Docs/x.txt"))) << message.toStdString();
       EXPECT_TRUE(message.contains(t.root(QStringLiteral("B")) + QStringLiteral("/x.txt"))) << message.toStdString();
     }},
    {"BackslashNameAndFolderOfTheSameCloudPathSendOnlyTheFirst",
     [](ScenarioTest& t) {
       t.write(QStringLiteral("A/a/b.txt"), "in a folder");
       // The name is a\b.txt, a single file where the backslash is an ordinary character. Its
       // cloud path is a/b.txt, the same as that of file b.txt in folder a.
       t.write(QStringLiteral("A/a\\b.txt"), "with a backslash");
     },
     {{nullptr, {2, 1, 0, 0}, nullptr, {"a/b.txt"}}, {nullptr, {2, 0, 0, 1}, nullptr, {"a/b.txt"}}},
     {{"A/a/b.txt", "in a folder"}, {"A/a\\b.txt", "with a backslash"}}, {{"a/b.txt", "in a folder"}}},
    {"PrefixRootsTakeTheirOwnCloudFiles",
     [](ScenarioTest& t) {
       // Slashes around the prefix make no difference: Docs/x.txt arrives as A/x.txt. B has the
       // empty prefix and takes what A does not claim.
       t.roots = {t.syncRoot(QStringLiteral("A"), QStringLiteral("/Docs/")), t.syncRoot(QStringLiteral("B"))};
       t.cloud.addFile("Docs/x.txt", "x");
       t.cloud.addFile("Docs", "named like the prefix");
       t.cloud.addFile("Other/y.txt", "y");
       // Begins with the letters of the prefix but lies in another folder. The prefix has to match
       // whole path parts, so this goes to B.
       t.cloud.addFile("Docsy/z.txt", "z");
     },
     // The file named like the prefix comes down as the root's Docs and is
     // kept under the cloud path that local file has (Docs/Docs), so it
     // never goes up again as a second cloud file.
     {{nullptr, {0, 0, 4, 4}}, {nullptr, {4, 0, 0, 4}}, {nullptr, {4, 0, 0, 4}}},
     {{"A/Docs", "named like the prefix"}, {"A/x.txt", "x"}, {"B/Docsy/z.txt", "z"}, {"B/Other/y.txt", "y"}},
     {{"Docs", "named like the prefix"}, {"Docs/x.txt", "x"}, {"Docsy/z.txt", "z"}, {"Other/y.txt", "y"}}},
    {"AFailedUploadSkipsThatFileAloneAndTheNextRunSendsIt",
     [](ScenarioTest& t) {
       tenFiles(t);
       // The failure hits one attempt: the first run sends nine, and the second sends f4.txt with
       // nothing reset in between.
       t.cloud.failUploadOf("f4.txt");
     },
     {{nullptr, {10, 9, 0, 0}, nullptr, {"f4.txt"}}, {nullptr, {10, 1, 0, 9}}, {nullptr, {10, 0, 0, 10}}},
     tenFilesUnder("A/"), tenFilesUnder(""),
     [](ScenarioTest& t) { EXPECT_EQ(t.cloud.confirmedUploads(), 10); }},
    {"ARunWithASkippedFileSavesWhatItDid",
     [](ScenarioTest& t) {
       tenFiles(t);
       t.cloud.failUploadOf("f4.txt");
     },
     {{nullptr, {10, 9, 0, 0}, nullptr, {"f4.txt"}},
      {[](ScenarioTest& t) {
         // Runs after the first sync and before the second, so it sees what the run with the
         // skipped file had saved by then.
         EXPECT_NE(runSync(t.preferences->getString(QStringLiteral("ferrolyn_desktop_files_v1"))), std::nullopt);
         // A signature or digest stored for a file that never arrived could make the next run take
         // it for unchanged and leave it out.
         EXPECT_FALSE(t.store->localState().contains(QStringLiteral("f4.txt")));
         EXPECT_FALSE(t.store->localHashState().contains(QStringLiteral("f4.txt")));
         // Comes after the checks, which are about the store that did the first run. The second
         // run then works from saved state and still sends just f4.txt: {10, 1, 0, 9}.
         t.restart();
       },
       {10, 1, 0, 9}}},
     tenFilesUnder("A/"), tenFilesUnder(""),
     [](ScenarioTest& t) {
       // Ten files and not eleven: the repeated attempt left no second copy of f4.txt behind.
       EXPECT_EQ(t.cloud.files().size(), 10u);
       EXPECT_EQ(t.cloud.confirmedUploads(), 10);
     }},
    {"SavedStateCarriesOverARestart", threeFiles,
     {{nullptr, {3, 3, 0, 0}}, {[](ScenarioTest& t) { t.restart(); }, {3, 0, 0, 3}}},
     kThreeFiles, kThreeCloudFiles,
     [](ScenarioTest& t) {
       EXPECT_EQ(t.store->localState().value(QStringLiteral("b.txt")).toStdString(),
                 signatureOfFile(t, QStringLiteral("A/b.txt")));
     }},
    {"ChangesAfterANoOpRunAreSaved", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {nullptr, {3, 0, 0, 3}},
      {[](ScenarioTest& t) { t.setModified(QStringLiteral("A/a.txt"), 1'600'000'000'000); }, {3, 0, 0, 3}},
      {[](ScenarioTest& t) { t.restart(); }, {3, 0, 0, 3}}},
     kThreeFiles, kThreeCloudFiles,
     [](ScenarioTest& t) {
       // The run after the touch has the same counts as the idle run before it, {3, 0, 0, 3}, so
       // they cannot reveal the new time; the stored signature does.
       EXPECT_EQ(t.store->localState().value(QStringLiteral("a.txt")).toStdString(), "5:1600000000000");
       EXPECT_EQ(t.cloud.confirmedUploads(), 3);
     }},
    {"WorkOfAFailedRunIsSavedByTheNextOneEvenIfThatChangesNothing",
     [](ScenarioTest& t) {
       threeFiles(t);
       // Two of three files go up. The second step deletes b.txt locally, which leaves that run
       // nothing to send, and the third follows a restart. Both must report {2, 0, 0, 2}.
       t.cloud.failUploadOf("b.txt");
       // Without time stamps a run over unchanged files changes no record.
       t.cloud.setListsTimestamps(false);
     },
     {{nullptr, {3, 2, 0, 0}, nullptr, {"b.txt"}},
      {[](ScenarioTest& t) { QFile::remove(t.folder.file(QStringLiteral("roots/A/b.txt"))); }, {2, 0, 0, 2}},
      {[](ScenarioTest& t) { t.restart(); }, {2, 0, 0, 2}}},
     {{"A/Sub/c.txt", "charlie"}, {"A/a.txt", "alpha"}}, {{"Sub/c.txt", "charlie"}, {"a.txt", "alpha"}},
     [](ScenarioTest& t) { EXPECT_EQ(t.cloud.confirmedUploads(), 2); }},
    {"DownloadFailureLeavesNoTrace",
     [](ScenarioTest& t) {
       t.root(QStringLiteral("A"));
       t.cloud.addFile("one.txt", "1");
       t.cloud.addFile("Sub/two.txt", "2");
       // Fails one attempt. The second run finds one local file, {1, 0, 1, 2}, so the failed
       // download left no partial file that would be counted, and then fetches the missing one.
       t.cloud.failDownloadOf("Sub/two.txt");
     },
     {{nullptr, {0, 0, 1, 2}, nullptr, {"Sub/two.txt"}}, {nullptr, {1, 0, 1, 2}}},
     {{"A/Sub/two.txt", "2"}, {"A/one.txt", "1"}}, {{"Sub/two.txt", "2"}, {"one.txt", "1"}}},
    // Downloads that create a folder and downloads that write into it run
    // side by side.
    {"DownloadsIntoNewNestedFoldersAllArrive",
     [](ScenarioTest& t) {
       t.root(QStringLiteral("A"));
       // Several paths share folders that do not exist yet, such as Deep/a and Deep/a/b, so with
       // four transfers more than one download can need the same new folder at once.
       for (const char* path : {"Deep/1.txt", "Deep/a/2.txt", "Deep/a/3.txt", "Deep/a/b/4.txt", "Deep/a/b/5.txt",
                                "Deep/c/6.txt", "Deep/a/b/c/7.txt", "8.txt"}) {
         // Each content names its own path, so a mix-up between parallel downloads would show in
         // the trees.
         t.cloud.addFile(path, std::string("in ") + path);
       }
     },
     {{nullptr, {0, 0, 8, 8}}, {nullptr, {8, 0, 0, 8}}},
     {{"A/8.txt", "in 8.txt"}, {"A/Deep/1.txt", "in Deep/1.txt"}, {"A/Deep/a/2.txt", "in Deep/a/2.txt"},
      {"A/Deep/a/3.txt", "in Deep/a/3.txt"}, {"A/Deep/a/b/4.txt", "in Deep/a/b/4.txt"},
      {"A/Deep/a/b/5.txt", "in Deep/a/b/5.txt"}, {"A/Deep/a/b/c/7.txt", "in Deep/a/b/c/7.txt"},
      {"A/Deep/c/6.txt", "in Deep/c/6.txt"}},
     {{"8.txt", "in 8.txt"}, {"Deep/1.txt", "in Deep/1.txt"}, {"Deep/a/2.txt", "in Deep/a/2.txt"},
      {"Deep/a/3.txt", "in Deep/a/3.txt"}, {"Deep/a/b/4.txt", "in Deep/a/b/4.txt"},
      {"Deep/a/b/5.txt", "in Deep/a/b/5.txt"}, {"Deep/a/b/c/7.txt", "in Deep/a/b/c/7.txt"},
      {"Deep/c/6.txt", "in Deep/c/6.txt"}}},
    {"PrunesRecordsOfPathsThatAreGoneEverywhere", threeFiles,
     {{nullptr, {3, 3, 0, 0}},
      {[](ScenarioTest& t) {
         // Both sides have to go. With the cloud copy left, the file would come down again; with
         // the local one left, its record would stay.
         t.cloud.removeFile(t.idOf("b.txt"));
         QFile::remove(t.folder.file(QStringLiteral("roots/A/b.txt")));
       },
       {2, 0, 0, 2}}},
     {{"A/Sub/c.txt", "charlie"}, {"A/a.txt", "alpha"}}, {{"Sub/c.txt", "charlie"}, {"a.txt", "alpha"}},
     [](ScenarioTest& t) {
       EXPECT_EQ(t.record(QStringLiteral("b.txt")), nullptr);
       EXPECT_FALSE(t.store->localState().contains(QStringLiteral("b.txt")));
       EXPECT_FALSE(t.store->localHashState().contains(QStringLiteral("b.txt")));
     }},
};

// Failed assertions inside an action end that action, not this body, so later steps still run and
// may report follow-up failures.
TEST_P(ScenarioTest, Runs) {
  const Scenario& scenario = std::get<0>(GetParam());
  useTransfers(std::get<1>(GetParam()));
  scenario.arrange(*this);
  for (std::size_t i = 0; i < scenario.runs.size(); ++i) {
    const SyncStep& run = scenario.runs[i];
    // Adds the run's number, counted from 1, to each failure below, including those raised inside
    // the actions.
    SCOPED_TRACE("run " + std::to_string(i + 1));
    if (run.before) run.before(*this);
    if (run.error) {
      EXPECT_EQ(syncError(roots), run.error);
      continue;
    }
    last = sync(roots);
    std::vector<std::string> skipped;
    for (const FerrolynSkippedFile& file : last.skipped) skipped.push_back(file.path.toStdString());
    // Compares paths and their order; the messages are left to the checks.
    EXPECT_EQ(skipped, run.skipped);
    // Works on a copy whose list is emptied, because the expected results in the table carry
    // counts alone. `last` keeps its list for the scenario's check.
    FerrolynSyncResult counts = last;
    counts.skipped.clear();
    EXPECT_EQ(counts, run.expected);
  }
  EXPECT_EQ(localTree(), scenario.local);
  EXPECT_EQ(cloud.tree(), scenario.cloud);
  if (scenario.check) scenario.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioTest, ::testing::Combine(::testing::ValuesIn(kScenarios), ::testing::Values(1, 4)),
                         [](const ::testing::TestParamInfo<std::tuple<Scenario, int>>& info) {
                           // Gives names such as EmptyFileIsIgnored_4AtOnce. The number is needed
                           // to tell the two tests of one scenario apart.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "AtOnce";
                         });

}  // namespace
