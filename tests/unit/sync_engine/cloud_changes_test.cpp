// Changes made on another device: a newer cloud version replaces a local
// file only while that file is as the last run left it; when both sides
// changed, both versions are kept.
#include <QFile>
#include <QObject>
#include <QRegularExpression>

#include "services/conflict_copy_name.h"
#include "sync_fixture.h"

namespace {

using namespace sync_test;

// Runs the sync engine against a fake cloud with one root and checks the result's counts, the
// files on disk and the cloud's content. Apart from the first-run and the naming test, each
// scenario starts with inStep, then changes the cloud's content, the local file or both, and runs
// again. copyNameFor reads the cloud stamp at the moment of the call, so it has to come after the
// cloud change and before the run that uploads over it. expectSettled ends a scenario with one
// more run that must move nothing.
class CloudChangesTest : public SyncEngineTest {
 protected:
  // a.txt in step on both sides; returns its cloud id.
  std::string inStep(const QByteArray& content) {
    write(QStringLiteral("A/a.txt"), content);
    // A fixed time, not the time of writing: editHere sets 2'000'000, so an edit differs in its
    // time however fast the test runs.
    setModified(QStringLiteral("A/a.txt"), 1'000'000);
    // The cloud must be empty before this: the count of one and the index 0 below both rely on
    // a.txt being its first and single file.
    EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 1);
    return cloud.files().at(0).id;
  }

  // Edits a.txt here, with a new size and time.
  void editHere(const QByteArray& content) {
    write(QStringLiteral("A/a.txt"), content);
    setModified(QStringLiteral("A/a.txt"), 2'000'000);
  }

  QString copyNameFor(const std::string& cloudId, int attempt = 1) const {
    // The stamp has to parse, as the optional is dereferenced directly. The name carries local
    // time, hence toLocal.
    const std::optional<DateTime> time = DateTime::parse(QString::fromStdString(cloud.updatedAtOf(cloudId)));
    return conflictCopyName(QStringLiteral("a.txt"), time->toLocal(), attempt);
  }

  // A further run changes nothing anywhere.
  void expectSettled() {
    const Tree local = localTree();
    const auto cloudTree = cloud.tree();
    // The fake's counters run on over the whole test, so they are compared with their values
    // before the run, not with zero. They also catch a transfer of equal content, which the two
    // trees would not show.
    const int uploads = cloud.confirmedUploads();
    const int downloads = cloud.blobDownloads();
    const FerrolynSyncResult again = sync({syncRoot(QStringLiteral("A"))});
    EXPECT_EQ(again.uploaded, 0);
    EXPECT_EQ(again.downloaded, 0);
    EXPECT_TRUE(again.conflicts.isEmpty());
    EXPECT_EQ(localTree(), local);
    EXPECT_EQ(cloud.tree(), cloudTree);
    EXPECT_EQ(cloud.confirmedUploads(), uploads);
    EXPECT_EQ(cloud.blobDownloads(), downloads);
  }
};

TEST_F(CloudChangesTest, AnEditFromAnotherDeviceReplacesTheUnchangedLocalFile) {
  const std::string id = inStep("alpha");
  cloud.replaceContent(id, "alpha, edited on B");

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.downloaded, 1);
  EXPECT_EQ(result.updatedFromCloud, 1);
  EXPECT_EQ(result.uploaded, 0);
  EXPECT_TRUE(result.conflicts.isEmpty());
  EXPECT_EQ(localTree(), (Tree{{"A/a.txt", "alpha, edited on B"}}));
  ASSERT_NE(record(QStringLiteral("a.txt")), nullptr);
  // The record must describe the new version: "alpha, edited on B" has 18 bytes, the old "alpha"
  // had 5.
  EXPECT_EQ(record(QStringLiteral("a.txt"))->cloudSizeBytes(), 18);
  expectSettled();
}

TEST_F(CloudChangesTest, EditsOnBothSidesKeepBothVersionsEverywhere) {
  const std::string id = inStep("alpha");
  cloud.replaceContent(id, "edited on B");
  // Taken before the run, because the run uploads the local version over this cloud file and its
  // stamp is then no longer that of B's edit.
  const QString copy = copyNameFor(id);
  editHere("edited on A, longer");

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.conflicts, (QList<FerrolynConflict>{{QStringLiteral("a.txt"), copy}}));
  // The expected name comes from conflictCopyName itself, so comparing names says nothing about
  // their form. The pattern pins it, without an attempt number for the first try.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^a \\(Konfliktkopie \\d{4}-\\d\\d-\\d\\d \\d{4}\\)\\.txt$"))
                  .match(copy)
                  .hasMatch())
      << copy.toStdString();
  // The local version replaced the cloud's, and the copy went up as well
  // so that other devices get both with their next run.
  EXPECT_EQ(result.uploaded, 2);
  // B's content arrived as a copy beside a.txt, which does not count as an update of a local file.
  EXPECT_EQ(result.updatedFromCloud, 0);
  EXPECT_EQ(localTree(), (Tree{{"A/a.txt", "edited on A, longer"}, {"A/" + copy.toStdString(), "edited on B"}}));
  EXPECT_EQ(cloud.tree(), (std::map<std::string, std::string>{{"a.txt", "edited on A, longer"},
                                                             {copy.toStdString(), "edited on B"}}));
  ASSERT_NE(record(copy), nullptr);
  expectSettled();
}

TEST_F(CloudChangesTest, AFirstRunOverExistingCopiesSendsOnlyWhatDiffersAndKeepsBoth) {
  cloud.addFile("same.txt", "same");
  // Both contents have five bytes, so only the content can tell these two apart; otherSize.txt
  // differs in length already (14 bytes against 5).
  cloud.addFile("sameSize.txt", "cloud");
  cloud.addFile("otherSize.txt", "from the cloud");
  write(QStringLiteral("A/same.txt"), "same");
  write(QStringLiteral("A/sameSize.txt"), "local");
  write(QStringLiteral("A/otherSize.txt"), "local");

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  // Two local versions and two conflict copies go up; same.txt is not sent.
  EXPECT_EQ(result.uploaded, 4);
  EXPECT_EQ(result.downloaded, 0);
  ASSERT_EQ(result.conflicts.size(), 2);
  EXPECT_EQ(cloud.confirmedUploads(), 4);
  Tree expected{{"A/same.txt", "same"}, {"A/sameSize.txt", "local"}, {"A/otherSize.txt", "local"}};
  for (const FerrolynConflict& conflict : result.conflicts) {
    // The copies' names are taken from the result, so this checks which content lies under each
    // name, not how the name is built.
    expected["A/" + conflict.copy.toStdString()] = conflict.path == QStringLiteral("sameSize.txt") ? "cloud" : "from the cloud";
  }
  EXPECT_EQ(localTree(), expected);
  ASSERT_NE(record(QStringLiteral("same.txt")), nullptr);
  EXPECT_TRUE(record(QStringLiteral("same.txt"))->cloudFileId().has_value());

  // Three files from the start and the two copies.
  EXPECT_EQ(cloud.tree().size(), 5u);
  expectSettled();
}

TEST_F(CloudChangesTest, ALocalEditDuringTheFetchTurnsTheUpdateIntoAConflict) {
  const std::string id = inStep("alpha");
  cloud.replaceContent(id, "edited on B");
  const QString copy = copyNameFor(id);
  // Without a context object Qt calls the lambda directly inside the emit, so a.txt is already
  // edited when the engine goes on with the download.
  QObject::connect(store.get(), &FerrolynFileStore::syncProgress, [&](const FerrolynSyncProgress& progress) {
    if (progress.phase == FerrolynSyncProgress::Phase::Downloading && progress.cloudPath == QStringLiteral("a.txt") &&
        progress.bytesTotal < 0) {
      editHere("typed while it came down");
    }
  });

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.conflicts, (QList<FerrolynConflict>{{QStringLiteral("a.txt"), copy}}));
  EXPECT_EQ(result.updatedFromCloud, 0);
  EXPECT_EQ(localTree(), (Tree{{"A/a.txt", "typed while it came down"}, {"A/" + copy.toStdString(), "edited on B"}}));
  EXPECT_EQ(cloud.tree().at("a.txt"), "typed while it came down");
}

struct TakenNameCase {
  const char* name;
  QByteArray contentAtTheFirstName;
  int expectedAttempt;
};

void PrintTo(const TakenNameCase& c, std::ostream* out) { *out << c.name; }

// CloudChangesTest already derives from the GoogleTest base, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class TakenCopyNameTest : public CloudChangesTest, public ::testing::WithParamInterface<TakenNameCase> {};

// A user's file at the copy's name is never replaced; a copy of the same
// content there (from an earlier, interrupted try) is not made twice.
TEST_P(TakenCopyNameTest, FindsTheRightName) {
  const TakenNameCase& c = GetParam();
  const std::string id = inStep("alpha");
  cloud.replaceContent(id, "edited on B");
  const QString first = copyNameFor(id, 1);
  const QString copy = copyNameFor(id, c.expectedAttempt);
  write(QStringLiteral("A/") + first, c.contentAtTheFirstName);
  editHere("edited on A, longer");

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.conflicts, (QList<FerrolynConflict>{{QStringLiteral("a.txt"), copy}}));
  Tree expected{{"A/a.txt", "edited on A, longer"}, {"A/" + first.toStdString(), c.contentAtTheFirstName.toStdString()}};
  // Assigned after the list because both names may be equal: with attempt 1 this writes the same
  // key again and two files are expected, with attempt 2 there are three.
  expected["A/" + copy.toStdString()] = "edited on B";
  EXPECT_EQ(localTree(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakenCopyNameTest,
                         ::testing::Values(TakenNameCase{"UsersOwnFile", "mine, not the cloud's", 2},
                                           TakenNameCase{"CopyFromAnEarlierTry", "edited on B", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConflictCopyNameTest, KeepsTheExtensionAndFitsAFileName) {
  // UTC keeps the expected "1970-01-01 0000" independent of the machine's time zone.
  const DateTime time = DateTime::fromMilliseconds(0, true).toUtc();
  struct Case {
    QString name;
    int attempt;
    QString expected;
  };
  const QString longStem(300, u'x');
  const std::vector<Case> cases = {
      {QStringLiteral("Bericht.txt"), 1, QStringLiteral("Bericht (Konfliktkopie 1970-01-01 0000).txt")},
      {QStringLiteral("Bericht.txt"), 3, QStringLiteral("Bericht (Konfliktkopie 1970-01-01 0000 3).txt")},
      {QStringLiteral("Makefile"), 1, QStringLiteral("Makefile (Konfliktkopie 1970-01-01 0000)")},
      {QStringLiteral("archiv.tar.gz"), 1, QStringLiteral("archiv.tar (Konfliktkopie 1970-01-01 0000).gz")},
  };
  for (const Case& c : cases) EXPECT_EQ(conflictCopyName(c.name, time, c.attempt), c.expected) << c.name.toStdString();

  const QString shortened = conflictCopyName(longStem + QStringLiteral(".txt"), time, 12);
  // The ending has 39 bytes, from the space before the bracket to ".txt", so 216 of the 300 x
  // remain.
  EXPECT_EQ(QFile::encodeName(shortened).size(), 255);
  EXPECT_TRUE(shortened.endsWith(QStringLiteral(" (Konfliktkopie 1970-01-01 0000 12).txt"))) << shortened.toStdString();
  const QString umlauts = conflictCopyName(QString(200, u'ä') + QStringLiteral(".txt"), time, 1);
  // An upper bound, since the cut must not split a character: with two bytes for each ä, the 219
  // bytes beside the ending hold 109 of them, which makes 254.
  EXPECT_LE(QFile::encodeName(umlauts).size(), 255);
  EXPECT_TRUE(umlauts.startsWith(u'ä'));
}

}  // namespace
