// A run saves as it goes: what a killed run had completed before its last
// checkpoint is neither sent again nor fetched for a comparison after the
// next start; the rest is found equal to its cloud copy and not sent either.
#include <QObject>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "sync_fixture.h"

namespace {

using namespace sync_test;
using namespace std::chrono_literals;

const std::vector<QString> kKeys = {QStringLiteral("ferrolyn_desktop_files_v1"),
                                    QStringLiteral("ferrolyn_desktop_local_state_v1"),
                                    QStringLiteral("ferrolyn_desktop_local_hash_state_v1")};

struct CheckpointCase {
  const char* name;
  FerrolynFileStore::CheckpointPolicy policy;
  int savedBeforeTheFourthFile;
};

void PrintTo(const CheckpointCase& c, std::ostream* out) { *out << c.name; }

class CheckpointTest : public SyncEngineTest, public ::testing::WithParamInterface<CheckpointCase> {};

TEST_P(CheckpointTest, AKilledRunResumesFromItsLastCheckpoint) {
  const CheckpointCase& c = GetParam();
  for (int i = 1; i <= 5; ++i) write(QStringLiteral("A/f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
  store->setCheckpointPolicy(c.policy);

  // What another process would read from the preferences when the fourth
  // file's turn comes, that is what a kill at that moment leaves behind.
  PreferencesStore observer(preferences->path());
  std::vector<std::pair<QString, std::optional<TextBuffer>>> atKill;
  QObject::connect(store.get(), &FerrolynFileStore::syncProgress, [&](const FerrolynSyncProgress& progress) {
    if (!atKill.empty() || progress.phase != FerrolynSyncProgress::Phase::Checking || progress.filesDone != 4) return;
    for (const QString& key : kKeys) atKill.emplace_back(key, runSync(observer.getUtf8(key)));
  });
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{5, 5, 0, 0}));
  ASSERT_EQ(atKill.size(), kKeys.size());

  runSync(preferences->setStrings(std::move(atKill)));
  restart();
  const int downloadsBefore = cloud.blobDownloads();
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{5, 0, 0, 5}));
  EXPECT_EQ(cloud.confirmedUploads(), 5);
  EXPECT_EQ(cloud.blobDownloads() - downloadsBefore, 5 - c.savedBeforeTheFourthFile);
}

INSTANTIATE_TEST_SUITE_P(Policies, CheckpointTest,
                         ::testing::Values(CheckpointCase{"EveryTwoFiles", {2, 1h}, 2},
                                           CheckpointCase{"TimeAlreadyUp", {1000, 0ms}, 3},
                                           CheckpointCase{"NeitherDue", {1000, 1h}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncEngineTest, ANoOpRunWithCheckpointsWritesNothing) {
  write(QStringLiteral("A/a.txt"), "a");
  write(QStringLiteral("A/b.txt"), "b");
  sync({syncRoot(QStringLiteral("A"))});
  sync({syncRoot(QStringLiteral("A"))});  // takes the cloud's own times into the records
  store->setCheckpointPolicy({1, 0ms});
  runSync(preferences->setString(kKeys[0], QStringLiteral("[]")));
  sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(runSync(preferences->getString(kKeys[0])), QStringLiteral("[]")) << "nothing changed, nothing saved";
}

// After a program start the stored index is what the collections hold: a
// run that finds nothing changed leaves the stored texts as they are, in
// whatever (equal) form another writer left them, times and all.
TEST_F(SyncEngineTest, TheFirstRunAfterAStartThatChangesNothingWritesNothing) {
  write(QStringLiteral("A/a.txt"), "a");
  write(QStringLiteral("A/Unterordner/b.txt"), "bb");
  sync({syncRoot(QStringLiteral("A"))});
  sync({syncRoot(QStringLiteral("A"))});  // takes the cloud's own times into the records
  std::vector<std::pair<QString, std::optional<TextBuffer>>> spaced;
  for (const QString& key : kKeys) {
    const std::optional<QString> text = runSync(preferences->getString(key));
    ASSERT_TRUE(text && text->size() > 2) << key.toStdString();
    spaced.emplace_back(key, TextBuffer((u' ' + *text + u' ').toUtf8()));
  }
  runSync(preferences->setStrings(std::move(spaced)));

  for (int start = 0; start < 2; ++start) {
    restart();
    EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{2, 0, 0, 2})) << "start " << start;
    for (const QString& key : kKeys) {
      const std::optional<QString> text = runSync(preferences->getString(key));
      ASSERT_TRUE(text);
      EXPECT_TRUE(text->startsWith(u' ') && text->endsWith(u' ')) << key.toStdString() << " was written again";
    }
  }

  // A change after a start is saved as before.
  write(QStringLiteral("A/a.txt"), "changed");
  restart();
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{2, 1, 0, 2}));
  EXPECT_FALSE(runSync(preferences->getString(kKeys[0]))->startsWith(u' '));
}

// Text under a key that cannot be read as what it holds is replaced by the
// first run after a start, even when that run changes nothing else.
TEST_F(SyncEngineTest, UnreadableStoredStateIsWrittenAgainByTheFirstRun) {
  write(QStringLiteral("A/a.txt"), "a");
  sync({syncRoot(QStringLiteral("A"))});
  sync({syncRoot(QStringLiteral("A"))});
  for (const QString& broken : {QStringLiteral("{nicht json"), QStringLiteral("[1,2]")}) {
    runSync(preferences->setString(kKeys[2], broken));
    restart();
    sync({syncRoot(QStringLiteral("A"))});
    EXPECT_NE(runSync(preferences->getString(kKeys[2])), broken);
  }
}

}  // namespace
