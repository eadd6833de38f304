// Sync runs through faults of the service and the blob store, on the real
// stack: a ferrolyn-server of the test's own behind one fault proxy, and
// Azurite behind another. Whatever a row breaks, the same invariant must
// hold afterwards, and one more clean run must converge.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/spawn.h"
#include "core/stop.h"
#include "server_process.h"
#include "services/blob_block_upload.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"
#include "support/anchored_files.h"
#include "support/fault_proxy.h"
#include "support/temp_folder.h"
#include "sync/stack_client.h"

namespace {

using sync_e2e::StackClient;
using Tree = std::map<std::string, std::string>;

enum class Target { Service, BlobStore };

struct RuleSpec {
  Target target;
  FaultRule rule;
};

struct FaultRow {
  const char* name;
  std::vector<RuleSpec> rules;
  // Appends to every new local file whenever a blob PUT starts, like a log
  // that is written to all the time.
  bool filesGrowDuringUpload = false;
  // Signs in with a new account before the run: its cloud must receive
  // every local file.
  bool switchAccount = false;
  // What the faulty run must report when it ends with a result; -1: not checked.
  int skippedFiles = -1;
  int uploaded = -1;
  enum class Names { Usual, NotUtf8, Long } names = Names::Usual;
  // A local file's record names a cloud id the service never knew.
  bool forgottenId = false;
  // A new local file big enough to go up in blocks.
  bool bigFile = false;
};

const QString kForgottenPath = QStringLiteral("verwaist.txt");
const QString kForgottenId = QStringLiteral("id-das-der-dienst-nicht-kennt");
const QString kBigPath = QStringLiteral("gross/film.bin");
// Six blocks, the last one short.
constexpr int kBigSize = static_cast<int>(kBlockUploadThreshold + 3 * kUploadBlockSize / 2);

QByteArray pattern(int size, int seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return bytes;
}

class FaultSceneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROLYN_REQUIRE_SYNC_STACK();
    // Stalls end runs in seconds, not minutes.
    qputenv("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", "2");
    // Files of a few hundred KiB come down in several ranges.
    qputenv("FERROLYN_DOWNLOAD_CHUNK_KIB", "64");
    const std::string blobUrl = qEnvironmentVariable("FERROLYN_AZURITE_BLOB_URL").toStdString();
    ASSERT_FALSE(blobUrl.empty()) << "FERROLYN_AZURITE_BLOB_URL is not set";
    blobProxy_ = std::make_unique<FaultProxy>(blobUrl);
    server_ = std::make_unique<ferrolyn::server::testing::ServerProcess>(
        FERROLYN_SERVER_BINARY,
        std::vector<std::string>{"--data-dir=" + folder_.file(QStringLiteral("server")).toStdString(),
                                 "--project-id=" + qEnvironmentVariable("FERROLYN_FIREBASE_PROJECT_ID").toStdString(),
                                 "--blob-endpoint=" + blobProxy_->url("/devstoreaccount1"),
                                 "--blob-container=ferrolyn-faults",
                                 // Big files go up in blocks, which need "w".
                                 "--upload-permissions=cw"},
        qEnvironmentVariable("FIREBASE_AUTH_EMULATOR_HOST").toStdString());
    ASSERT_TRUE(server_->ready()) << "own ferrolyn-server did not start";
    serviceProxy_ = std::make_unique<FaultProxy>(server_->baseUrl());
    const QString apiUrl = QString::fromStdString(serviceProxy_->url());
    other_ = std::make_unique<StackClient>(folder_.file(QStringLiteral("other/data")),
                                           folder_.file(QStringLiteral("other/Ferrolyn")), apiUrl);
    machine_ = std::make_unique<StackClient>(folder_.file(QStringLiteral("machine/data")),
                                             folder_.file(QStringLiteral("machine/Ferrolyn")), apiUrl);
  }

  void TearDown() override {
    // Stalled connections go first, so nothing waits on them.
    if (serviceProxy_) serviceProxy_->clear();
    if (blobProxy_) blobProxy_->clear();
  }

  FaultProxy& proxyFor(Target target) { return target == Target::Service ? *serviceProxy_ : *blobProxy_; }

  // Another machine puts files into the cloud; this machine has synced
  // once, then edits one file and gets new ones; the other machine adds
  // more to the cloud.
  // A new start of the machine on what it stored, with its index loaded.
  void restartMachine() {
    const QString data = machine_->dataFolder();
    const QString root = machine_->rootFolder();
    machine_.reset();
    machine_ = std::make_unique<StackClient>(data, root, QString::fromStdString(serviceProxy_->url()));
    runSync(machine_->store().load());
  }

  // One run in a process of its own, through the service proxy, saving
  // every two files.
  void startDriver(QProcess& driver) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("FERROLYN_API_BASE_URL"), QString::fromStdString(serviceProxy_->url()));
    // The scenes count confirmations in the plan's order.
    environment.insert(QStringLiteral("FERROLYN_SYNC_TRANSFERS"), QStringLiteral("1"));
    driver.setProcessEnvironment(environment);
    driver.start(QStringLiteral(FERROLYN_SYNC_DRIVER),
                 {machine_->dataFolder(), machine_->rootFolder(), email_, sync_e2e::kPassword,
                  QStringLiteral("--checkpoint-every"), QStringLiteral("2")});
    ASSERT_TRUE(driver.waitForStarted());
  }

  // Until `reached`, the driver's end or two minutes.
  static void waitFor(const std::atomic<bool>& reached, QProcess& driver) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!reached && driver.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < giveUp) {
      driver.waitForFinished(50);
    }
  }

  void arrange() {
    email_ = sync_e2e::uniqueEmail();
    other_->signUp(email_);
    machine_->signIn(email_);
    writeOther(QStringLiteral("Wolke/a.txt"), "aus der Wolke");
    writeOther(QStringLiteral("Wolke/b.bin"), pattern(300'000, 1));
    other_->sync();
    writeMine(QStringLiteral("alt.txt"), "alte Fassung");
    machine_->sync();

    writeMine(QStringLiteral("alt.txt"), "neue Fassung, länger");
    for (int i = 0; i < 10; ++i) {
      writeMine(QStringLiteral("lokal/datei-%1.txt").arg(i), QByteArray("Inhalt ") + QByteArray::number(i));
    }
    writeOther(QStringLiteral("neu/x.txt"), "neu in der Wolke");
    writeOther(QStringLiteral("neu/y.bin"), pattern(400'000, 2));
    other_->sync();
  }

  void writeMine(const QString& relative, const QByteArray& content) {
    sync_e2e::writeFile(machine_->rootFolder(), relative, content);
    rememberContent(relative, content);
  }
  void writeOther(const QString& relative, const QByteArray& content) {
    sync_e2e::writeFile(other_->rootFolder(), relative, content);
    rememberContent(relative, content);
    cloudOnly_[relative.toStdString()] = content.toStdString();
  }
  void rememberContent(const QString& relative, const QByteArray& content) {
    std::lock_guard lock(mutex_);
    everWritten_[relative.toStdString()].insert(content.toStdString());
  }

  // A local name that is not UTF-8: never uploaded, and never anything else.
  void writeNonUtf8Name() {
    const QByteArray path = QFile::encodeName(machine_->rootFolder()) + "/kaputt-\xff.txt";
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "bleibt hier", 11), 11);
    ::close(fd);
    unsyncable_.insert("kaputt-\xff.txt");
  }

  // As after a reset of the service: the record's id leads nowhere, so
  // upload-url answers 404 for it.
  void rememberAnIdTheServiceNeverKnew() {
    writeMine(kForgottenPath, "verwaiste Datei");
    FerrolynFileStore& store = machine_->store();
    runSync(store.load());
    FerrolynFile::Fields fields;
    fields.id = FerrolynFileStore::_stableId(kForgottenPath);
    fields.name = kForgottenPath;
    fields.relativePath = kForgottenPath;
    fields.localPath = machine_->rootFolder() + u'/' + kForgottenPath;
    fields.sizeBytes = 1;
    fields.cloudFileId = kForgottenId;
    store._upsert(FerrolynFile(std::move(fields)));
    runSync(store.save());
  }

  void writeLongNames() {
    const QString name = QString(246, u'n') + QStringLiteral(".txt");  // 250 bytes
    writeMine(name, "langer Name hier");
    writeOther(QStringLiteral("neu/") + name, "langer Name dort");
    other_->sync();
  }

  // Every new local file grows by a line. Hooks of requests in parallel
  // run one after the other.
  void growNewFiles() {
    std::lock_guard lock(mutex_);
    QStringList grown{kBigPath};
    for (int i = 0; i < 10; ++i) grown << QStringLiteral("lokal/datei-%1.txt").arg(i);
    for (const QString& relative : grown) {
      QFile file(machine_->rootFolder() + u'/' + relative);
      if (!file.open(QIODevice::ReadWrite | QIODevice::Append)) continue;
      file.write("noch eine Zeile\n");
      file.seek(0);
      const std::string content = file.readAll().toStdString();
      file.close();
      mineBefore_[relative.toStdString()] = content;
      everWritten_[relative.toStdString()].insert(content);
    }
  }

  struct CloudEntry {
    std::string id;
    std::string path;
    std::string content;
  };
  std::vector<CloudEntry> cloudEntries() {
    std::vector<CloudEntry> entries;
    const QString scratch = folder_.file(QStringLiteral("scratch/blob"));
    QDir().mkpath(folder_.file(QStringLiteral("scratch")));
    for (const Json& file : runSync(machine_->api().listCloudFiles())) {
      const QString id = jsonTextOr(file, "id", QString());
      QFile::remove(scratch);
      AnchoredWrite out = newFileBelow(folder_.file(QStringLiteral("scratch")), QStringLiteral("blob"));
      runSync(machine_->api().downloadFile(id, out));
      QFile in(scratch);
      EXPECT_TRUE(in.open(QIODevice::ReadOnly));
      entries.push_back({id.toStdString(), jsonTextOr(file, "relativePath", QString()).toStdString(),
                         in.readAll().toStdString()});
    }
    return entries;
  }

  // The signature a scan computes for the local file, if there is one.
  std::optional<std::string> signatureOf(const std::string& relative) {
    struct stat status {};
    const QByteArray path = QFile::encodeName(machine_->rootFolder() + u'/' + QString::fromStdString(relative));
    if (::stat(path.constData(), &status) != 0) return std::nullopt;
    const std::int64_t micros = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000 + status.st_mtim.tv_nsec / 1000;
    return FerrolynFileStore::_localSignature(status.st_size, DateTime::fromMicroseconds(micros, false)).toStdString();
  }

  // A record whose signature matches the local file says "this content is
  // in the cloud under this id"; the cloud must hold exactly that.
  void expectIndexBackedByCloud(const std::vector<FerrolynFile>& records,
                                const std::map<std::string, std::string>& signatures,
                                const std::vector<CloudEntry>& cloud, const char* which) {
    const Tree local = sync_e2e::treeOf(machine_->rootFolder());
    for (const FerrolynFile& record : records) {
      const std::string path = record.relativePath().toStdString();
      const std::string id = record.cloudFileId().value_or(QString()).trimmed().toStdString();
      const auto signature = signatures.find(path);
      if (id.empty() || signature == signatures.end() || signature->second != signatureOf(path)) continue;
      const auto entry = std::find_if(cloud.begin(), cloud.end(), [&](const CloudEntry& e) { return e.id == id; });
      ASSERT_NE(entry, cloud.end()) << which << ": " << path << " names a cloud file the cloud lacks";
      EXPECT_EQ(entry->content, local.at(path)) << which << ": " << path << " is recorded as in the cloud, but is not";
    }
  }

  void expectInvariant() {
    // No local file changed except by a complete download.
    const Tree now = sync_e2e::treeOf(machine_->rootFolder());
    for (const auto& [path, content] : mineBefore_) {
      ASSERT_TRUE(now.contains(path)) << path << " vanished";
      EXPECT_EQ(now.at(path), content) << path << " changed";
    }
    for (const auto& [path, content] : now) {
      if (mineBefore_.contains(path)) continue;
      ASSERT_TRUE(cloudOnly_.contains(path)) << path << " appeared from nowhere";
      EXPECT_EQ(content, cloudOnly_.at(path)) << path << " is not a complete download";
    }

    // The cloud holds only complete uploads.
    const std::vector<CloudEntry> cloud = cloudEntries();
    for (const CloudEntry& entry : cloud) {
      ASSERT_TRUE(everWritten_.contains(entry.path)) << "unknown cloud path " << entry.path;
      EXPECT_TRUE(everWritten_.at(entry.path).contains(entry.content))
          << entry.path << " holds " << entry.content.size() << " bytes that no one wrote";
    }

    // The index never records content the cloud lacks, in memory or stored.
    std::map<std::string, std::string> signatures;
    const IndexStateMap& state = machine_->store().localState();
    for (auto it = state.begin(); it != state.end(); ++it) signatures[it.key().toStdString()] = it.value().toStdString();
    const QList<FerrolynFile>& inMemory = machine_->store().files();
    expectIndexBackedByCloud({inMemory.begin(), inMemory.end()}, signatures, cloud, "in memory");

    std::vector<FerrolynFile> stored;
    if (const auto files = sync_e2e::storedValue(machine_->preferencesPath(), QStringLiteral("ferrolyn_desktop_files_v1"))) {
      const Json records = parseJson(files->toStdString());
      for (const Json& record : records) stored.push_back(FerrolynFile::fromJson(record));
    }
    std::map<std::string, std::string> storedSignatures;
    if (const auto saved =
            sync_e2e::storedValue(machine_->preferencesPath(), QStringLiteral("ferrolyn_desktop_local_state_v1"))) {
      const Json byPath = parseJson(saved->toStdString());
      for (const auto& item : byPath.items()) storedSignatures[item.key()] = item.value().get<std::string>();
    }
    expectIndexBackedByCloud(stored, storedSignatures, cloud, "stored");
  }

  void expectConvergence() {
    machine_->sync();
    Tree expected = mineBefore_;
    for (const auto& [path, content] : cloudOnly_) expected.emplace(path, content);
    EXPECT_EQ(sync_e2e::treeOf(machine_->rootFolder()), expected);
    const std::vector<CloudEntry> cloud = cloudEntries();
    for (const auto& [path, content] : expected) {
      if (unsyncable_.contains(path)) continue;
      EXPECT_TRUE(std::any_of(cloud.begin(), cloud.end(),
                              [&](const CloudEntry& e) { return e.path == path && e.content == content; }))
          << path << " is not in the cloud as it is on disk";
    }
    const FerrolynSyncResult again = machine_->sync();
    EXPECT_EQ(again.uploaded, 0);
    EXPECT_EQ(again.downloaded, 0);
  }

  // Files the faulty run has to upload: the edited one and ten new ones.
  static QStringList toUpload() {
    QStringList paths{QStringLiteral("alt.txt")};
    for (int i = 0; i < 10; ++i) paths << QStringLiteral("lokal/datei-%1.txt").arg(i);
    return paths;
  }

  TempFolder folder_;
  QString email_;
  std::unique_ptr<FaultProxy> blobProxy_;
  std::unique_ptr<ferrolyn::server::testing::ServerProcess> server_;
  std::unique_ptr<FaultProxy> serviceProxy_;
  std::unique_ptr<StackClient> other_;
  std::unique_ptr<StackClient> machine_;
  std::mutex mutex_;
  Tree mineBefore_;  // this machine's files as the user left them
  Tree cloudOnly_;   // files that only the other machine wrote
  std::set<std::string> unsyncable_;  // local files no run may upload
  std::map<std::string, std::set<std::string>> everWritten_;
};

class FaultTableTest : public FaultSceneTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(FaultTableTest, InvariantHoldsAndACleanRunConverges) {
  const FaultRow& row = GetParam();
  arrange();
  if (row.names == FaultRow::Names::NotUtf8) writeNonUtf8Name();
  if (row.names == FaultRow::Names::Long) writeLongNames();
  if (row.forgottenId) rememberAnIdTheServiceNeverKnew();
  if (row.bigFile) writeMine(kBigPath, pattern(kBigSize, 3));
  mineBefore_ = sync_e2e::treeOf(machine_->rootFolder());
  if (row.switchAccount) {
    machine_->signUp(sync_e2e::uniqueEmail());
    // The new account's cloud holds nothing of the other machine's.
    cloudOnly_.clear();
  }
  for (RuleSpec spec : row.rules) {
    if (row.filesGrowDuringUpload) spec.rule.onApply = [this] { growNewFiles(); };
    proxyFor(spec.target).add(std::move(spec.rule));
  }

  try {
    const FerrolynSyncResult result = machine_->sync();
    if (row.skippedFiles >= 0) {
      std::string skipped;
      for (const FerrolynSkippedFile& file : result.skipped) {
        skipped += file.path.toStdString() + ": " + file.message.toStdString() + "\n";
      }
      EXPECT_EQ(static_cast<int>(result.skipped.size()), row.skippedFiles) << skipped;
    }
    if (row.uploaded >= 0) {
      EXPECT_EQ(result.uploaded, row.uploaded);
    }
  } catch (const std::exception& error) {
    std::cerr << row.name << ": the run ended with: " << error.what() << "\n";
    EXPECT_LT(row.skippedFiles, 0) << "a fault of one file ended the run: " << error.what();
  }
  if (!row.rules.empty()) {
    EXPECT_GE(serviceProxy_->faultsApplied() + blobProxy_->faultsApplied(), 1) << "the fault never fired";
  }
  serviceProxy_->clear();
  blobProxy_->clear();
  if (row.forgottenId) {
    // Went up as a new file in the same run, and the index follows it.
    const auto record = std::find_if(machine_->store().files().begin(), machine_->store().files().end(),
                                     [](const FerrolynFile& f) { return f.relativePath() == kForgottenPath; });
    ASSERT_NE(record, machine_->store().files().end());
    EXPECT_NE(record->cloudFileId(), std::optional<QString>(kForgottenId));
    EXPECT_EQ(machine_->store().localState().value(kForgottenPath).toStdString(),
              signatureOf(kForgottenPath.toStdString()));
  }

  expectInvariant();
  expectConvergence();
}

// While a download streams, the folder it goes into is moved out of the
// sync folder and a link to it takes its place: nothing is written there,
// and the user's files stay as they were.
TEST_F(FaultSceneTest, AFolderSwappedForALinkDuringADownloadLeadsNowhere) {
  arrange();
  mineBefore_ = sync_e2e::treeOf(machine_->rootFolder());
  const QString outside = folder_.file(QStringLiteral("outside"));
  sync_e2e::writeFile(outside, QStringLiteral("keep.txt"), "draußen");
  const QByteArray inRoot = QFile::encodeName(machine_->rootFolder() + QStringLiteral("/neu"));
  const QByteArray movedOut = QFile::encodeName(outside + QStringLiteral("/neu"));
  std::atomic<bool> swapped = false;
  blobProxy_->add({"GET", "/devstoreaccount1/", Fault::passThrough(), 0, 1, [&] {
                     swapped = ::rename(inRoot.constData(), movedOut.constData()) == 0 &&
                               ::symlink(movedOut.constData(), inRoot.constData()) == 0;
                   }});
  const FerrolynSyncResult result = machine_->sync();
  blobProxy_->clear();
  ASSERT_TRUE(swapped);

  EXPECT_EQ(sync_e2e::treeOf(outside), (Tree{{"keep.txt", "draußen"}}));
  EXPECT_TRUE(std::any_of(result.skipped.begin(), result.skipped.end(), [](const FerrolynSkippedFile& file) {
    return file.message.contains(QStringLiteral("wurde während des Downloads verschoben oder ersetzt"));
  })) << ::testing::PrintToString(result.skipped.size());
  EXPECT_EQ(result.downloaded, 0);
  const Tree local = sync_e2e::treeOf(machine_->rootFolder());
  for (const auto& [path, content] : mineBefore_) EXPECT_EQ(local.at(path), content) << path;
}

TEST_F(FaultSceneTest, KilledAfterACheckpointResumesWithoutUploadingAgain) {
  arrange();
  mineBefore_ = sync_e2e::treeOf(machine_->rootFolder());
  // The sixth confirmation never comes back; the run stands still there.
  std::atomic<bool> standing{false};
  serviceProxy_->add(
      FaultRule{"POST", "/api/cloud/upload-complete", Fault::stallBeforeAnswer(), 5, 1, [&standing] { standing = true; }});
  QProcess driver;
  startDriver(driver);
  waitFor(standing, driver);
  ASSERT_TRUE(standing) << driver.readAllStandardOutput().toStdString();
  driver.kill();  // SIGKILL: no clean-up of any kind
  driver.waitForFinished(30'000);
  serviceProxy_->clear();

  // A new start knows only what was stored.
  restartMachine();
  expectInvariant();

  int recorded = 0;
  const IndexStateMap& state = machine_->store().localState();
  for (const QString& path : toUpload()) {
    if (state.value(path).toStdString() == signatureOf(path.toStdString())) ++recorded;
  }
  EXPECT_GE(recorded, 4) << "five files were confirmed, saved two at a time";
  EXPECT_LT(recorded, 11);
  // What the checkpoint holds is not sent again; the one or two uploads
  // confirmed after it are found equal to their cloud copies, not sent either.
  const int uploaded = machine_->sync().uploaded;
  EXPECT_LT(uploaded, 11 - recorded);
  EXPECT_GE(uploaded, 11 - recorded - 2);
  expectConvergence();
}

TEST_F(FaultSceneTest, AStopDuringAStalledUploadEndsTheRunAndKeepsWhatCompleted) {
  arrange();
  mineBefore_ = sync_e2e::treeOf(machine_->rootFolder());
  // The third blob PUT stops halfway; the silence limit is far away, so
  // only the stop can end the run.
  qputenv("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", "3600");
  const QString data = machine_->dataFolder();
  const QString root = machine_->rootFolder();
  machine_.reset();
  machine_ = std::make_unique<StackClient>(data, root, QString::fromStdString(serviceProxy_->url()));
  machine_->store().setTransfers(1);
  std::atomic<bool> standing{false};
  blobProxy_->add(FaultRule{"PUT", "/devstoreaccount1/ferrolyn-faults/", Fault::stallMidBody(), 2, 1,
                            [&standing] { standing = true; }});
  std::stop_source stop;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (standing) stop.request_stop();
  });
  watcher.start(std::chrono::milliseconds(5));
  EXPECT_THROW(runSync(machine_->store().synchronizeDirectories({FerrolynSyncRoot{root, QString()}}, stop.get_token())),
               Stopped);
  watcher.stop();
  ASSERT_TRUE(standing);
  blobProxy_->clear();
  qputenv("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", "2");

  // Two uploads completed before the stop; a new start has them recorded.
  machine_.reset();
  machine_ = std::make_unique<StackClient>(data, root, QString::fromStdString(serviceProxy_->url()));
  runSync(machine_->store().load());
  int recorded = 0;
  const IndexStateMap& state = machine_->store().localState();
  for (const QString& path : toUpload()) {
    if (state.value(path).toStdString() == signatureOf(path.toStdString())) ++recorded;
  }
  EXPECT_EQ(recorded, 2);
  expectInvariant();
  EXPECT_EQ(machine_->sync().uploaded, 11 - recorded) << "what completed before the stop is not uploaded again";
  expectConvergence();
}

// Holds the write lock of a preferences database, as a second program in
// the middle of its own transaction would: a save of the sync run waits.
class WriteLock {
 public:
  explicit WriteLock(const QString& path) {
    sqlite3_open(QFile::encodeName(path).constData(), &db_);
    held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteLock() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

TEST_F(FaultSceneTest, KilledDuringACheckpointSaveLoadsTheLastWholeSave) {
  arrange();
  mineBefore_ = sync_e2e::treeOf(machine_->rootFolder());
  // When the fourth confirmation passes, the checkpoint after it is due; it
  // finds the database locked and waits there.
  std::unique_ptr<WriteLock> lock;
  std::atomic<bool> locked{false};
  const QString preferences = machine_->preferencesPath();
  serviceProxy_->add(FaultRule{"POST", "/api/cloud/upload-complete", Fault::passThrough(), 3, 1, [&] {
                                 lock = std::make_unique<WriteLock>(preferences);
                                 locked = true;
                               }});
  const auto preparedUploads = [this] {
    const std::vector<std::string> seen = serviceProxy_->requests();
    return std::count(seen.begin(), seen.end(), std::string("POST /api/cloud/upload-url"));
  };
  const auto preparedBefore = preparedUploads();
  QProcess driver;
  startDriver(driver);
  waitFor(locked, driver);
  ASSERT_TRUE(locked) << driver.readAllStandardOutput().toStdString();
  ASSERT_TRUE(lock->held());
  // Time for the run to reach the save; it must not get past it.
  driver.waitForFinished(2'000);
  ASSERT_EQ(driver.state(), QProcess::Running) << driver.readAllStandardOutput().toStdString();
  EXPECT_EQ(preparedUploads() - preparedBefore, 4) << "the run went past the checkpoint";
  driver.kill();  // SIGKILL inside the save
  driver.waitForFinished(30'000);
  lock.reset();
  serviceProxy_->clear();

  // A new start reads the three keys of the last whole save, which agree.
  restartMachine();
  const FerrolynFileStore& store = machine_->store();
  QSet<QString> recordedPaths;
  for (const FerrolynFile& file : store.files()) recordedPaths.insert(file.relativePath());
  for (const QString& path : store.localState().keys()) EXPECT_TRUE(recordedPaths.contains(path)) << path.toStdString();
  for (const QString& path : store.localHashState().keys()) {
    EXPECT_TRUE(store.localState().contains(path)) << path.toStdString();
  }
  int recorded = 0;
  for (const QString& path : toUpload()) {
    if (store.localState().value(path).toStdString() == signatureOf(path.toStdString())) ++recorded;
  }
  EXPECT_EQ(recorded, 2) << "the save before the killed one holds two confirmed uploads";
  expectInvariant();
  // The two uploads confirmed after that save are found equal to their
  // cloud copies; neither they nor what the save holds go up again.
  EXPECT_EQ(machine_->sync().uploaded, 11 - 4) << "what the cloud confirmed is not uploaded again";
  expectConvergence();
}

RuleSpec service(const char* method, const char* path, Fault fault, int skip = 0) {
  return {Target::Service, FaultRule{method, path, fault, skip, 1, {}}};
}
RuleSpec blob(const char* method, Fault fault, int skip = 0, int times = 1) {
  return {Target::BlobStore, FaultRule{method, "/devstoreaccount1/ferrolyn-faults/", fault, skip, times, {}}};
}
// neu/y.bin (400,000 bytes) is the only download of the faulty run long
// enough for a third range.
RuleSpec blobRange(Fault fault, const char* rangePrefix = "bytes=131072-", int times = 1) {
  return {Target::BlobStore,
          FaultRule{"GET", "/devstoreaccount1/ferrolyn-faults/", fault, 0, times, {}, rangePrefix}};
}
RuleSpec putBlock(Fault fault, int skip = 0, int times = 1) {
  return {Target::BlobStore, FaultRule{"PUT", "/devstoreaccount1/ferrolyn-faults/", fault, skip, times, {}, {}, "comp=block&"}};
}
RuleSpec putBlockList(Fault fault) {
  return {Target::BlobStore, FaultRule{"PUT", "/devstoreaccount1/ferrolyn-faults/", fault, 0, 1, {}, {}, "comp=blocklist"}};
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTableTest,
    ::testing::Values(
        FaultRow{"ListAnswers500", {service("GET", "/api/cloud/files", Fault::answer(500))}},
        FaultRow{"ListAnswers503", {service("GET", "/api/cloud/files", Fault::answer(503))}},
        FaultRow{"ListIsReset", {service("GET", "/api/cloud/files", Fault::resetConnection())}},
        FaultRow{"ListAnswerCutShort", {service("GET", "/api/cloud/files", Fault::cutBodyShort())}},
        FaultRow{"SessionRenewedAfter401MidRun", {service("POST", "/api/cloud/upload-url", Fault::answer(401), 3)}},
        FaultRow{"UploadUrlAnswers404", {service("POST", "/api/cloud/upload-url", Fault::answer(404), 1)}},
        FaultRow{"UploadUrlAnswers403", {service("POST", "/api/cloud/upload-url", Fault::answer(403), 2)}},
        FaultRow{"BlobPutAnswers500", {blob("PUT", Fault::answer(500), 1)}, false, false, 1, 10},
        FaultRow{"BlobPutIsReset", {blob("PUT", Fault::resetConnection(), 2)}},
        FaultRow{"UploadCompleteAnswers500ForOneOfTen",
                 {service("POST", "/api/cloud/upload-complete", Fault::answer(500), 4)}, false, false, 1, 10},
        FaultRow{"UploadCompleteAnswerCutShort",
                 {service("POST", "/api/cloud/upload-complete", Fault::cutBodyShort(), 2)}},
        FaultRow{"DownloadUrlAnswers500", {service("POST", "/api/cloud/download-url", Fault::answer(500), 1)}, false,
                 false, 1, 11},
        FaultRow{"BlobGetCutShort", {blob("GET", Fault::cutBodyShort())}},
        FaultRow{"BlobGetIsReset", {blob("GET", Fault::resetConnection(), 1)}},
        FaultRow{"BlobGetAnswers403", {blob("GET", Fault::answer(403))}, false, false, 1, 11},
        FaultRow{"NameNotUtf8", {}, false, false, 1, 11, FaultRow::Names::NotUtf8},
        FaultRow{"Names250BytesLong", {}, false, false, 0, 12, FaultRow::Names::Long},
        FaultRow{"RememberedIdTheServiceNoLongerKnows", {}, false, false, 0, 12, FaultRow::Names::Usual, true},
        FaultRow{"FilesGrowDuringTheirUpload", {blob("PUT", Fault::passThrough(), 0, -1)}, true},
        FaultRow{"ListStalls", {service("GET", "/api/cloud/files", Fault::stallBeforeAnswer())}},
        FaultRow{"UploadUrlStalls", {service("POST", "/api/cloud/upload-url", Fault::stallBeforeAnswer(), 2)}},
        FaultRow{"BlobPutStallsMidBody", {blob("PUT", Fault::stallMidBody(), 1)}},
        FaultRow{"UploadCompleteStalls", {service("POST", "/api/cloud/upload-complete", Fault::stallBeforeAnswer(), 3)}},
        FaultRow{"BlobGetStallsMidBody", {blob("GET", Fault::stallMidBody())}},
        FaultRow{"BlobRangeCutShort", {blobRange(Fault::cutBodyShort())}},
        FaultRow{"BlobRangeStallsMidBody", {blobRange(Fault::stallMidBody())}},
        FaultRow{"BlobRangeAnsweredWhole", {blobRange(Fault::dropRange())}},
        FaultRow{"BlobRangeLongerThanAnnounced", {blobRange(Fault::longerBody())}},
        FaultRow{"BlobStoreWithoutRanges", {blobRange(Fault::dropRange(), "bytes=", -1)}, false, false, 0, 11},
        FaultRow{"AccountSwitchThenUploadUrlAnswers500",
                 {service("POST", "/api/cloud/upload-url", Fault::answer(500), 5)}, false, true},
        FaultRow{.name = "PutBlockStallsMidBody", .rules = {putBlock(Fault::stallMidBody(), 1)}, .bigFile = true},
        FaultRow{.name = "OneBlockAnswers500",
                 .rules = {putBlock(Fault::answer(500), 2)},
                 .skippedFiles = 1,
                 .uploaded = 11,
                 .bigFile = true},
        FaultRow{.name = "PutBlockListAnswers500",
                 .rules = {putBlockList(Fault::answer(500))},
                 .skippedFiles = 1,
                 .uploaded = 11,
                 .bigFile = true},
        // A store that takes no blocks gets the whole file in one PUT.
        FaultRow{.name = "BlocksRefused403GoUpInOnePut",
                 .rules = {putBlock(Fault::answer(403), 0, -1)},
                 .skippedFiles = 0,
                 .uploaded = 12,
                 .bigFile = true},
        FaultRow{.name = "BigFileGrowsDuringItsBlocks",
                 .rules = {putBlock(Fault::passThrough(), 1)},
                 .filesGrowDuringUpload = true,
                 .bigFile = true}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
