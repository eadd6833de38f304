// A run saves as it goes: what a killed run had completed before its last
// checkpoint is neither sent again nor fetched for a comparison after the
// next start; the rest is found equal to its cloud copy and not sent either.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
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

// The files index as another process would read it from the preferences
// now; empty while nothing is saved.
QByteArray savedIndex(const QString& preferencesPath) {
  sqlite3* db = nullptr;
  QByteArray value;
  if (sqlite3_open_v2(QFile::encodeName(preferencesPath).constData(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10'000);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT value FROM preferences WHERE key = ?1", -1, &select, nullptr);
    const QByteArray key = kKeys[0].toUtf8();
    sqlite3_bind_text(select, 1, key.constData(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(select) == SQLITE_ROW) {
      value = QByteArray(static_cast<const char*>(sqlite3_column_blob(select, 0)), sqlite3_column_bytes(select, 0));
    }
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return value;
}

struct DurableCase {
  const char* name;
  int transfers;
  FerrolynFileStore::CheckpointPolicy policy;
  std::vector<const char*> files;
};

// Folders that hold files directly, and a file at the root.
const std::vector<const char*> kBesideFiles = {"x/f1.txt", "x/f2.txt", "y/g1.txt", "x/f3.txt",
                                               "y/g2.txt", "h1.txt",   "y/g3.txt"};
// Folders made for the download that hold only folders, and a root with no
// file of its own: only syncs of the folders that got a new folder make
// these names durable.
const std::vector<const char*> kInNewFolders = {"n/deep/er/k1.txt", "n/deep/er/k2.txt", "m/k3.txt",
                                                "n/deep/er/k4.txt", "o/p/k5.txt"};

void PrintTo(const DurableCase& c, std::ostream* out) { *out << c.name; }

class DurableDownloadTest : public SyncEngineTest, public ::testing::WithParamInterface<DurableCase> {};

// A saved index never names a downloaded file before the folders holding
// its name and the names of the folders on its way were synced: the folder
// syncs (a seam here) see what is saved at their moment, and each
// downloaded file a save shows must have had its name, and each folder
// below the root on its way its name, in a folder synced before.
TEST_P(DurableDownloadTest, ASaveRecordsOnlyDownloadsWhoseWayWasSyncedBefore) {
  const DurableCase& c = GetParam();
  useTransfers(c.transfers);
  store->setCheckpointPolicy(c.policy);
  std::vector<QString> names;
  for (const char* file : c.files) names.push_back(QString::fromUtf8(file));
  for (const QString& name : names) cloud.addFile(name.toStdString(), "cloud " + name.toStdString());
  (void)root(QStringLiteral("A"));

  struct Sync {
    std::set<QString> durable;  // the names in the folder as it was synced, as paths
    QByteArray saved;           // the index saved at that moment
  };
  std::mutex guard;
  std::vector<Sync> syncs;
  const QString preferencesPath = preferences->path();
  store->setFolderSync([&](int folder) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder);
    const QString path = QFile::symLinkTarget(QString::fromLatin1(link));
    Sync sync;
    for (const QString& entry : QDir(path).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
      sync.durable.insert(path + u'/' + entry);
    }
    sync.saved = savedIndex(preferencesPath);
    EXPECT_EQ(::fsync(folder), 0);
    const std::lock_guard<std::mutex> lock(guard);
    syncs.push_back(std::move(sync));
  });

  const int count = static_cast<int>(names.size());
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}), (FerrolynSyncResult{0, 0, count, count}));
  const QByteArray finalSave = savedIndex(preferencesPath);
  ASSERT_FALSE(syncs.empty());
  std::set<QString> durable;
  // Saved under the root's own spelling, synced as the folder's real path.
  const QString realRoot = QFileInfo(root(QStringLiteral("A"))).canonicalFilePath();
  const auto savedNames = [&](const QByteArray& saved) {
    std::vector<QString> found;
    for (const QString& name : names) {
      if (saved.contains((root(QStringLiteral("A")) + u'/' + name).toUtf8())) found.push_back(name);
    }
    return found;
  };
  // The file's name and that of each folder below the root on its way.
  const auto expectDurable = [&](const std::set<QString>& durable, const QString& name) {
    for (QString way = name; !way.isEmpty(); way = way.section(u'/', 0, -2)) {
      EXPECT_TRUE(durable.contains(realRoot + u'/' + way)) << way.toStdString() << " of " << name.toStdString();
    }
  };
  for (const Sync& sync : syncs) {
    for (const QString& name : savedNames(sync.saved)) expectDurable(durable, name);
    durable.insert(sync.durable.begin(), sync.durable.end());
  }
  const std::vector<QString> recorded = savedNames(finalSave);
  EXPECT_EQ(recorded.size(), names.size());
  for (const QString& name : recorded) expectDurable(durable, name);
}

INSTANTIATE_TEST_SUITE_P(Runs, DurableDownloadTest,
                         ::testing::Values(DurableCase{"OneAtATimeSavingEveryTwo", 1, {2, 1h}, kBesideFiles},
                                           DurableCase{"FourAtOnceSavingEveryTwo", 4, {2, 1h}, kBesideFiles},
                                           DurableCase{"FourAtOnceSavingAfterEach", 4, {1, 0ms}, kBesideFiles},
                                           DurableCase{"SavingOnlyAtTheEnd", 4, {1000, 1h}, kBesideFiles},
                                           DurableCase{"NewFoldersOneAtATimeSavingEveryTwo", 1, {2, 1h}, kInNewFolders},
                                           DurableCase{"NewFoldersFourAtOnceSavingAfterEach", 4, {1, 0ms}, kInNewFolders},
                                           DurableCase{"NewFoldersSavingOnlyAtTheEnd", 4, {1000, 1h}, kInNewFolders}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
