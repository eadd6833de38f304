// The sync engine against the loopback stack that bench/sync/run starts,
// side by side with its peers in one run:
//  1. first upload of FERROLYN_SYNC_BENCH_FILES (10,000) files of 4 KiB
//     with four transfers at once ÷ `rclone copy --transfers 4` of the same
//     folder to the same Azurite; the same upload with one transfer at a
//     time, and the peak resident memory of both; the first download of
//     those files into an empty folder ÷ `rclone copy --transfers 4` back,
//     in four turns (ours, rclone, rclone, ours) after one of rclone's
//     that lets Azurite settle, with Azurite's CPU time in each;
//     one file of FERROLYN_SYNC_BENCH_BIG_MIB (1024) MiB up and down ÷
//     `rclone copy` of it;
//  2. no-op run over those files ÷ `rclone sync --dry-run` of the folder
//     against what rclone copied, and ÷ a bare lstat walk of the folder;
//  3. no-op run over FERROLYN_SYNC_BENCH_NOOP_FILES (100,000) files ÷ a bare
//     lstat walk. That state (the same files listed by the service and
//     recorded in the index) is seeded into the service's database and the
//     client's preferences: uploading 100,000 files first would take long.
//  4. the longest gap between ticks of a zero-timer on the event loop (the
//     window's) while the big file is hashed, while the 100,000 files are
//     scanned, and during a whole no-op run over them.
// The no-op figures are medians of FERROLYN_SYNC_BENCH_ROUNDS (5) rounds in
// which the contenders take turns; they include the list request. The peak
// memory of a no-op run is also taken from a program of its own that starts,
// loads the index and runs once, as `ferrolynctl sync` would, and from one
// that keeps running several no-op runs, as the app and `ferrolynctl watch`.
// FERROLYN_SYNC_BENCH_ONLY=noop runs parts 3 and 4 alone; =small runs only
// the first upload with four transfers and the first download of part 1,
// each beside rclone's. FERROLYN_SYNC_BENCH_KEEP=1 keeps the work folder
// (the trees and the clients' data) for a profiler; run the program itself
// against a stack of your own then, so that the service's data stays too.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/allocator.h"
#include "core/errors.h"
#include "core/spawn.h"
#include "core/worker.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const QByteArray kAzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Files of 4 KiB in folders of 100, each with content of its own.
void makeTree(const QString& root, int files, int size) {
  for (int i = 0; i < files; ++i) {
    const QString folder = QStringLiteral("%1/Ordner %2").arg(root).arg(i / 100, 4, 10, QChar(u'0'));
    if (i % 100 == 0) QDir().mkpath(folder);
    QByteArray content(size, '\0');
    for (int j = 0; j < size; ++j) content[j] = static_cast<char>((i * 31 + j * 7 + j / 253) & 0xff);
    QFile file(QStringLiteral("%1/datei-%2.bin").arg(folder).arg(i, 6, 10, QChar(u'0')));
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != size) throw std::runtime_error("cannot write the tree");
  }
}

// One client against the stack, its preferences in `data`.
struct Machine {
  explicit Machine(const QString& data) {
    QDir().mkpath(data);
    preferences = std::make_shared<PreferencesStore>(data + QStringLiteral("/preferences.sqlite"));
    FirebaseIdentityOptions options;
    options.store = preferences;
    options.http = http;
    identity = std::make_shared<FirebaseIdentityProvider>(std::move(options));
    runSync(identity->initializeDefaultApp());
    api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
    freshStore();
  }

  // As after a program start: the index is loaded by the next run.
  void freshStore() { store = std::make_unique<FerrolynFileStore>(preferences, api); }

  FerrolynSyncResult sync(const QString& root) { return runSync(store->synchronizeDirectories({{root, {}}})); }

  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<FirebaseIdentityProvider> identity;
  std::shared_ptr<FerrolynCloudApiService> api;
  std::unique_ptr<FerrolynFileStore> store;
};

QString resultText(const FerrolynSyncResult& r) {
  return QStringLiteral("%1 local, %2 up, %3 down, %4 listed").arg(r.localFiles).arg(r.uploaded).arg(r.downloaded).arg(r.cloudFiles);
}

void expect(const FerrolynSyncResult& got, const FerrolynSyncResult& wanted, const char* what) {
  if (got != wanted) throw std::runtime_error(std::string(what) + ": unexpected counts " + resultText(got).toStdString());
}

// An account SAS for the whole Azurite account, signed with its well-known
// development key (rclone cannot be pointed at a loopback endpoint otherwise).
QString accountSasUrl(const QString& accountUrl) {
  const QString account = accountUrl.section(u'/', -1);
  const QString expiry = QStringLiteral("2099-01-01T00:00:00Z");
  const QString toSign = account + QStringLiteral("\nrwdlacup\nb\nsco\n\n") + expiry + QStringLiteral("\n\n\n2019-12-12\n");
  const QByteArray key = QByteArray::fromBase64(kAzuriteKey);
  const QByteArray message = toSign.toUtf8();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.constData(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.constData()),
       static_cast<std::size_t>(message.size()), mac, &length);
  const QByteArray signature = QByteArray(reinterpret_cast<const char*>(mac), static_cast<int>(length)).toBase64();
  return accountUrl + QStringLiteral("?sv=2019-12-12&ss=b&srt=sco&sp=rwdlacup&se=") + QString::fromLatin1(QUrl::toPercentEncoding(expiry)) +
         QStringLiteral("&sig=") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(signature)));
}

class Rclone {
 public:
  explicit Rclone(const QString& accountUrl) {
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert(QStringLiteral("RCLONE_CONFIG_AZ_TYPE"), QStringLiteral("azureblob"));
    environment_.insert(QStringLiteral("RCLONE_CONFIG_AZ_SAS_URL"), accountSasUrl(accountUrl));
  }

  void run(const QStringList& arguments) const {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("rclone"), arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      throw std::runtime_error("rclone " + arguments.join(u' ').toStdString() + " failed");
    }
  }

 private:
  QProcessEnvironment environment_;
};

// Makes `machine`'s account and index hold exactly the files of `root`, as
// a complete earlier run would have left them.
void seedSyncedState(Machine& machine, const QString& root, const QString& serviceDatabase) {
  const QString userId = runSync(machine.api->ensureSession()).userId;
  const QList<FerrolynFile> scanned = runSync(machine.store->_scanLocalFiles(root, {}));

  sqlite3* db = nullptr;
  if (sqlite3_open(QFile::encodeName(serviceDatabase).constData(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the service database");
  sqlite3_busy_timeout(db, 30'000);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO files(id, user_id, relative_path, file_name, mime_type, size_bytes, blob_name, "
                     "updated_at_ms, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  Json files = Json::array();
  nlohmann::json state = nlohmann::json::object();  // keyed lookups, any order
  const DateTime updated = DateTime::fromMilliseconds(1'765'000'000'000, true);
  for (const FerrolynFile& file : scanned) {
    const QByteArray id = QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    const QByteArray path = file.relativePath().toUtf8(), name = file.name().toUtf8();
    const QByteArray mime = file.mimeType().value_or(QString()).toUtf8();
    const QByteArray blob = "seeded/" + id;
    sqlite3_bind_text(insert, 1, id.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, userId.toUtf8().constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, path.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, name.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, mime.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, file.sizeBytes());
    sqlite3_bind_text(insert, 7, blob.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 8, updated.millisecondsSinceEpoch());
    sqlite3_bind_int64(insert, 9, 1'765'000'000);
    if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    files.push_back(file.copyWith([&](FerrolynFile::Fields& f) {
                          f.cloudFileId = QString::fromLatin1(id);
                          f.cloudSizeBytes = file.sizeBytes();
                          f.cloudUpdatedAt = updated;
                        })
                        .toJson());
    state[file.relativePath().toStdString()] =
        FerrolynFileStore::_localSignature(file.sizeBytes(), file.modifiedAt()).toStdString();
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  sqlite3_close(db);

  runSync(machine.preferences->setString(QStringLiteral("ferrolyn_desktop_files_v1"), QString::fromStdString(files.dump())));
  runSync(machine.preferences->setString(QStringLiteral("ferrolyn_desktop_local_state_v1"), QString::fromStdString(state.dump())));
  machine.freshStore();
}

template <typename Value>
Task<void> dropOnWorkerTask(Value value) {
  auto dropping = dropOnWorker(std::move(value));
  co_await dropping;
}

// The longest gap, in milliseconds, between ticks of a zero-timer on the
// event loop while `work` runs (work that drives the loop, as runSync does).
double longestStallOf(const std::function<void()>& work) {
  QTimer tick;
  tick.setInterval(0);
  auto last = Clock::now();
  double longest = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const auto now = Clock::now();
    longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
    last = now;
  });
  tick.start();
  last = Clock::now();
  work();
  longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - last).count());
  return longest;
}

// The process's peak resident memory starts afresh from its current size.
void resetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// The peak resident memory since the last reset, in MiB.
double peakMemoryMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  throw std::runtime_error("no VmHWM in /proc/self/status");
}

void makeBigFile(const QString& path, int mebibytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the big file");
  QByteArray chunk(1 << 20, '\0');
  for (int i = 0; i < mebibytes; ++i) {
    for (int j = 0; j < chunk.size(); j += 64) chunk[j] = static_cast<char>((i * 131 + j) & 0xff);
    if (file.write(chunk) != chunk.size()) throw std::runtime_error("cannot write the big file");
  }
}

QString newBenchAccount() {
  return QStringLiteral("bench-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
}

QString ratio(double ours, double peer) { return QString::number(ours / peer, 'f', 2); }

// Resident memory of this process in MiB: now (VmRSS) or its peak (VmHWM).
double residentMiB(const char* field) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(static_cast<qsizetype>(std::strlen(field))).trimmed().split(' ').first().toDouble() / 1024;
  }
  return 0;
}

// Starts a fresh peak at what is resident now, after handing freed memory
// back, so that the peak measures the work that follows.
void resetResidentPeak() {
  returnFreedMemory();
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// Parts 1 and 2: transfers of the small files and the big one, and the no-op
// over the small files, each beside rclone.
// No-op runs of the program that keeps running: enough for what glibc keeps
// between runs to settle.
constexpr int kKeptRuns = 4;

// The peak resident memory, in MiB, of a program of its own that starts
// with the preferences in `data`, runs one sync of `root` and ends.
double peakOfFreshProgram(const QString& data, const QString& root) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--sync-once"), data, root});
  if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    throw std::runtime_error("the program of its own failed");
  }
  bool read = false;
  const double peak = child.readAllStandardOutput().trimmed().toDouble(&read);
  if (!read) throw std::runtime_error("the program of its own printed no peak");
  return peak;
}

// What that program does: one run as after a start, then its peak on stdout.
void syncOnce(const QString& data, const QString& root) {
  Machine machine(data);
  machine.sync(root);
  std::printf("%.1f\n", residentMiB("VmHWM:"));
}

// A program that keeps running, as the app and `ferrolynctl watch` do: it
// starts, then runs `runs` no-op syncs one after another in one process.
// Prints what is resident before each run, the peak so far after it and
// the longest stall of the event loop during the run (ms).
void syncKeptRunning(const QString& data, const QString& root, int runs) {
  Machine machine(data);
  for (int i = 0; i < runs; ++i) {
    const double before = residentMiB("VmRSS:");
    const double stall = longestStallOf([&] { machine.sync(root); });
    std::printf("%.1f %.1f %.1f\n", before, residentMiB("VmHWM:"), stall);
  }
}

// What a program of its own that keeps running holds: VmRSS before each of
// its runs and the peak over all of them (the last VmHWM), in MiB, and the
// longest stall of its event loop in any run.
struct KeptRunning {
  std::vector<double> before;
  double peak = 0;
  double stall = 0;
};

KeptRunning memoryOfKeptProgram(const QString& data, const QString& root, int runs) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--sync-runs"), QString::number(runs), data, root});
  if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
    throw std::runtime_error("the program that keeps running failed");
  }
  KeptRunning kept;
  for (const QByteArray& line : child.readAllStandardOutput().trimmed().split('\n')) {
    const QList<QByteArray> figures = line.split(' ');
    bool read = figures.size() == 3;
    const double before = read ? figures[0].toDouble(&read) : 0;
    const double peak = read ? figures[1].toDouble(&read) : 0;
    const double stall = read ? figures[2].toDouble(&read) : 0;
    if (!read) throw std::runtime_error("the program that keeps running printed no figures");
    kept.before.push_back(before);
    kept.peak = peak;
    kept.stall = std::max(kept.stall, stall);
  }
  if (static_cast<int>(kept.before.size()) != runs) throw std::runtime_error("the program that keeps running missed runs");
  return kept;
}

// CPU time so far in seconds of a process that bench/sync/run's dev stack
// recorded ("blob", "server"); nothing when the stack is unknown.
std::optional<double> stackCpuSeconds(const QString& component) {
  QFile pidFile(qEnvironmentVariable("FERROLYN_DEV_STACK_STATE") + QStringLiteral("/run/%1.pid").arg(component));
  if (!pidFile.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray pid = pidFile.readAll().trimmed().split(' ').first();
  QFile stat(QStringLiteral("/proc/%1/stat").arg(QString::fromLatin1(pid)));
  if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
  // The fields after the command's closing parenthesis: utime and stime are
  // the 12th and 13th.
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 13) return std::nullopt;
  return (fields[11].toDouble() + fields[12].toDouble()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One download's wall time and the CPU time that Azurite, the service and
// the client spent during it. Two cores serve all three: Azurite, single-
// threaded, is the slowest part, and any CPU the others take beyond the
// second core is time it waits.
struct Turn {
  double seconds = 0;
  std::optional<double> storeCpu;
  std::optional<double> serviceCpu;
  double clientCpu = 0;
};

Turn timedTurn(int client, const std::function<void()>& work) {
  const std::optional<double> store = stackCpuSeconds(QStringLiteral("blob"));
  const std::optional<double> service = stackCpuSeconds(QStringLiteral("server"));
  const double own = usedCpuSeconds(client);
  Turn turn;
  turn.seconds = secondsOf(work);
  turn.clientCpu = usedCpuSeconds(client) - own;
  const std::optional<double> storeAfter = stackCpuSeconds(QStringLiteral("blob"));
  const std::optional<double> serviceAfter = stackCpuSeconds(QStringLiteral("server"));
  if (store && storeAfter) turn.storeCpu = *storeAfter - *store;
  if (service && serviceAfter) turn.serviceCpu = *serviceAfter - *service;
  return turn;
}

QString turnText(const QString& who, const Turn& turn, int files) {
  const auto perFile = [files](double cpu) { return QString::number(1000 * cpu / files, 'f', 2); };
  QString text = QStringLiteral("%1 %2 s (%3 files/s); CPU per file: client %4 ms")
                     .arg(who)
                     .arg(turn.seconds, 0, 'f', 2)
                     .arg(files / turn.seconds, 0, 'f', 0)
                     .arg(perFile(turn.clientCpu));
  if (turn.serviceCpu) text += QStringLiteral(", service %1 ms").arg(perFile(*turn.serviceCpu));
  if (turn.storeCpu) {
    text += QStringLiteral(", Azurite %1 ms (busy %2 %)").arg(perFile(*turn.storeCpu)).arg(100 * *turn.storeCpu / turn.seconds, 0, 'f', 0);
  }
  return text;
}

// The first download of the account's files, ours and rclone's, in the
// turns ours, rclone, rclone, ours, after one download of rclone's that is
// not counted. Azurite is busy all through either download, and what a GET
// costs it falls for minutes after many uploads (12.4, 8.8, 8.1, 7.2 ms in
// four turns straight after them): the first turn lets it settle, and the
// order weighs what drift is left on both sides alike. Each of ours is a
// new client into an empty folder. The folders stay until the end: ext4
// searches longer for a free inode right after many files were removed
// (file creation took a sixth of our client's CPU when each turn removed
// the folder of the one before).
void downloadInTurns(const QString& account, const QString& password, const QString& remote, int files, const Rclone& rclone,
                     const QTemporaryDir& work) {
  int turnNumber = 0;
  const auto oursOnce = [&] {
    const QString data = work.filePath(QStringLiteral("data-download-%1").arg(++turnNumber));
    const QString into = work.filePath(QStringLiteral("down-ours-%1").arg(turnNumber));
    Machine downloader(data);
    runSync(downloader.identity->signInWithEmailAndPassword(account, password));
    QDir().mkpath(into);
    FerrolynSyncResult result;
    const Turn turn = timedTurn(RUSAGE_SELF, [&] { result = downloader.sync(into); });
    expect(result, {0, 0, files, files}, "first download");
    return turn;
  };
  const auto peerOnce = [&] {
    const QString into = work.filePath(QStringLiteral("down-rclone-%1").arg(++turnNumber));
    const Turn turn = timedTurn(RUSAGE_CHILDREN, [&] { rclone.run({QStringLiteral("copy"), QStringLiteral("--transfers"), QStringLiteral("4"), remote, into}); });
    return turn;
  };
  say(turnText(QStringLiteral("settling, rclone copy --transfers 4 (not counted):"), peerOnce(), files));
  const Turn ours1 = oursOnce();
  say(turnText(QStringLiteral("turn 1, ours, 4 at once:"), ours1, files));
  const Turn peer1 = peerOnce();
  say(turnText(QStringLiteral("turn 2, rclone copy --transfers 4:"), peer1, files));
  const Turn peer2 = peerOnce();
  say(turnText(QStringLiteral("turn 3, rclone copy --transfers 4:"), peer2, files));
  const Turn ours2 = oursOnce();
  say(turnText(QStringLiteral("turn 4, ours, 4 at once:"), ours2, files));
  say(QStringLiteral("ours ÷ rclone: turns 1 ÷ 2 %1, turns 4 ÷ 3 %2, all four %3 (goal <= 1.0)")
          .arg(ratio(ours1.seconds, peer1.seconds))
          .arg(ratio(ours2.seconds, peer2.seconds))
          .arg(ratio(ours1.seconds + ours2.seconds, peer1.seconds + peer2.seconds)));
}

void runTransfers(const QString& small, int files, int rounds, const QString& bigFolder, int bigMiB, const Rclone& rclone,
                  const QTemporaryDir& work, bool smallOnly) {
  const QString remote = QStringLiteral("az:rclone-bench/small");
  const QString password = QStringLiteral("geheim-123");
  const QString firstAccount = newBenchAccount();
  Machine first(work.filePath(QStringLiteral("data-small")));
  runSync(first.identity->createUserWithEmailAndPassword(firstAccount, password));

  say(QStringLiteral("\n== first upload, %1 files ==").arg(files));
  FerrolynSyncResult result;
  first.store->setTransfers(4);
  resetPeakMemory();
  const double upload = secondsOf([&] { result = first.sync(small); });
  const double uploadPeak = peakMemoryMiB();
  expect(result, {files, files, 0, 0}, "first upload");
  const double rcloneCopy = secondsOf([&] { rclone.run({QStringLiteral("copy"), QStringLiteral("--transfers"), QStringLiteral("4"), small, remote}); });
  say(QStringLiteral("ours, 4 at once: %1 s (%2 files/s), rclone copy --transfers 4 %3 s (%4 files/s), ratio %5 (goal <= 1.0)")
          .arg(upload, 0, 'f', 2).arg(files / upload, 0, 'f', 0).arg(rcloneCopy, 0, 'f', 2).arg(files / rcloneCopy, 0, 'f', 0)
          .arg(ratio(upload, rcloneCopy)));
  if (!smallOnly) {
    Machine sequential(work.filePath(QStringLiteral("data-sequential")));
    runSync(sequential.identity->createUserWithEmailAndPassword(newBenchAccount(), password));
    sequential.store->setTransfers(1);
    resetPeakMemory();
    const double one = secondsOf([&] { result = sequential.sync(small); });
    const double onePeak = peakMemoryMiB();
    expect(result, {files, files, 0, 0}, "first upload, one at a time");
    say(QStringLiteral("ours, 1 at a time: %1 s (%2 files/s)").arg(one, 0, 'f', 2).arg(files / one, 0, 'f', 0));
    say(QStringLiteral("peak resident memory during the upload: 4 at once %1 MiB, 1 at a time %2 MiB, difference %3 MiB (goal <= 20 MB)")
            .arg(uploadPeak, 0, 'f', 1).arg(onePeak, 0, 'f', 1).arg(uploadPeak - onePeak, 0, 'f', 1));
  }

  say(QStringLiteral("\n== first download, %1 files into an empty folder ==").arg(files));
  downloadInTurns(firstAccount, password, remote, files, rclone, work);
  if (smallOnly) return;

  say(QStringLiteral("\n== one file of %1 MiB up and down ==").arg(bigMiB));
  {
    const QString account = newBenchAccount();
    Machine up(work.filePath(QStringLiteral("data-big-up")));
    runSync(up.identity->createUserWithEmailAndPassword(account, password));
    const double oursUp = secondsOf([&] { result = up.sync(bigFolder); });
    expect(result, {1, 1, 0, 0}, "big upload");
    const QString bigRemote = QStringLiteral("az:rclone-bench/big");
    const double peerUp = secondsOf([&] { rclone.run({QStringLiteral("copy"), bigFolder, bigRemote}); });
    Machine down(work.filePath(QStringLiteral("data-big-down")));
    runSync(down.identity->signInWithEmailAndPassword(account, password));
    const QString into = work.filePath(QStringLiteral("big-down-ours"));
    QDir().mkpath(into);
    const double oursDown = secondsOf([&] { result = down.sync(into); });
    expect(result, {0, 0, 1, 1}, "big download");
    const double peerDown = secondsOf([&] { rclone.run({QStringLiteral("copy"), bigRemote, work.filePath(QStringLiteral("big-down-rclone"))}); });
    say(QStringLiteral("up: ours %1 s, rclone copy %2 s, ratio %3; down: ours %4 s, rclone copy %5 s, ratio %6; "
                       "up and down: ratio %7 (goal <= 1.2)")
            .arg(oursUp, 0, 'f', 2).arg(peerUp, 0, 'f', 2).arg(ratio(oursUp, peerUp))
            .arg(oursDown, 0, 'f', 2).arg(peerDown, 0, 'f', 2).arg(ratio(oursDown, peerDown))
            .arg(ratio(oursUp + oursDown, peerUp + peerDown)));
    QDir(into).removeRecursively();
    QDir(work.filePath(QStringLiteral("big-down-rclone"))).removeRecursively();
  }

  say(QStringLiteral("\n== no-op run, %1 files ==").arg(files));
  first.freshStore();
  const double cold = secondsOf([&] { result = first.sync(small); });
  expect(result, {files, 0, 0, files}, "no-op run");
  std::vector<double> ours, dryRun, walk;
  for (int i = 0; i < rounds; ++i) {
    ours.push_back(secondsOf([&] { result = first.sync(small); }));
    expect(result, {files, 0, 0, files}, "no-op run");
    dryRun.push_back(secondsOf([&] { rclone.run({QStringLiteral("sync"), QStringLiteral("--dry-run"), QStringLiteral("-q"), small, remote}); }));
    walk.push_back(secondsOf([&] { lstatWalk(small); }));
  }
  say(QStringLiteral("ours %1 s (after a program start %2 s), rclone sync --dry-run %3 s, lstat walk %4 s")
          .arg(median(ours), 0, 'f', 3).arg(cold, 0, 'f', 3).arg(median(dryRun), 0, 'f', 3).arg(median(walk), 0, 'f', 4));
  say(QStringLiteral("no-op ÷ rclone sync --dry-run: %1 (goal < 1); no-op ÷ lstat walk: %2")
          .arg(ratio(median(ours), median(dryRun)), ratio(median(ours), median(walk))));

}

void run() {
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"FERROLYN_API_BASE_URL", "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO",
                           "FERROLYN_AZURITE_BLOB_URL", "FERROLYN_DEV_STACK_STATE"}) {
    if (!env.contains(QString::fromLatin1(name))) throw std::runtime_error(std::string(name) + " is not set: run bench/sync/run");
  }
  const int files = envInt("FERROLYN_SYNC_BENCH_FILES", 10'000);
  const int noopFiles = envInt("FERROLYN_SYNC_BENCH_NOOP_FILES", 100'000);
  const int rounds = envInt("FERROLYN_SYNC_BENCH_ROUNDS", 5);
  const QString only = env.value(QStringLiteral("FERROLYN_SYNC_BENCH_ONLY"));
  const bool noopOnly = only == QStringLiteral("noop");
  const bool smallOnly = only == QStringLiteral("small");
  const QString serviceDatabase = env.value(QStringLiteral("FERROLYN_DEV_STACK_STATE")) + QStringLiteral("/server-data/ferrolyn.sqlite3");
  QTemporaryDir work;
  // Kept for profiling a program of its own over the same data afterwards.
  if (env.contains(QStringLiteral("FERROLYN_SYNC_BENCH_KEEP"))) {
    work.setAutoRemove(false);
    say(QStringLiteral("work folder kept: %1").arg(work.path()));
  }
  const QString small = work.filePath(QStringLiteral("small"));
  const QString large = work.filePath(QStringLiteral("large"));
  say(QStringLiteral("trees: %1 files of 4 KiB, %2 files of 64 bytes").arg(noopOnly ? 0 : files).arg(smallOnly ? 0 : noopFiles));
  if (!noopOnly) makeTree(small, files, 4096);
  const int bigMiB = envInt("FERROLYN_SYNC_BENCH_BIG_MIB", 1024);
  const QString bigFolder = work.filePath(QStringLiteral("big"));
  const Rclone rclone(env.value(QStringLiteral("FERROLYN_AZURITE_BLOB_URL")));
  if (smallOnly) {
    runTransfers(small, files, rounds, bigFolder, bigMiB, rclone, work, true);
    return;
  }
  makeTree(large, noopFiles, 64);
  makeBigFile(bigFolder + QStringLiteral("/gross.bin"), bigMiB);

  if (!noopOnly) runTransfers(small, files, rounds, bigFolder, bigMiB, rclone, work, false);
  FerrolynSyncResult result;
  say(QStringLiteral("\n== no-op run, %1 files ==").arg(noopFiles));
  Machine second(work.filePath(QStringLiteral("data-large")));
  runSync(second.identity->createUserWithEmailAndPassword(
      QStringLiteral("bench-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)), QStringLiteral("geheim-123")));
  seedSyncedState(second, large, serviceDatabase);
  resetResidentPeak();
  const double residentBefore = residentMiB("VmRSS:");
  double coldStall = 0;
  const double coldLarge = secondsOf([&] { coldStall = longestStallOf([&] { result = second.sync(large); }); });
  expect(result, {noopFiles, 0, 0, noopFiles}, "no-op run");
  const double residentPeak = residentMiB("VmHWM:");
  const double residentAfter = residentMiB("VmRSS:");
  returnFreedMemory();
  const double residentTrimmed = residentMiB("VmRSS:");
  const double freshPeak = peakOfFreshProgram(work.filePath(QStringLiteral("data-large")), large);
  const KeptRunning kept = memoryOfKeptProgram(work.filePath(QStringLiteral("data-large")), large, kKeptRuns);
  std::vector<double> oursLarge, walkLarge, getLarge, listLarge, scanLarge, saveLarge;
  for (int i = 0; i < rounds; ++i) {
    oursLarge.push_back(secondsOf([&] { result = second.sync(large); }));
    expect(result, {noopFiles, 0, 0, noopFiles}, "no-op run");
    walkLarge.push_back(secondsOf([&] { lstatWalk(large); }));
  }
  // The part of the peak that a run itself adds, once the index is loaded.
  resetResidentPeak();
  const double residentBeforeWarm = residentMiB("VmRSS:");
  result = second.sync(large);
  const double residentPeakWarm = residentMiB("VmHWM:");
  // Parts of a run, for orientation: a no-op run saves nothing.
  const QString token = runSync(second.api->ensureSession()).token;
  for (int i = 0; i < rounds; ++i) {
    getLarge.push_back(secondsOf([&] {
      HttpHeaders headers;
      headers.emplace_back("Authorization", "Bearer " + token.toUtf8());
      runSync(second.http->get(QUrl(serviceBaseUrl() + QStringLiteral("/api/cloud/files")), std::move(headers)));
    }));
    listLarge.push_back(secondsOf([&] { runSync(second.store->_loadRemoteIndex()); }));
    scanLarge.push_back(secondsOf([&] { runSync(second.store->_scanLocalTree(large, {})); }));
    saveLarge.push_back(secondsOf([&] { runSync(second.store->save()); }));
  }
  say(QStringLiteral("ours %1 s (after a program start %2 s), lstat walk %3 s")
          .arg(median(oursLarge), 0, 'f', 3).arg(coldLarge, 0, 'f', 3).arg(median(walkLarge), 0, 'f', 3));
  say(QStringLiteral("parts: list request and its entries %1 s (the bare GET %2 s), scan %3 s; a save would take %4 s")
          .arg(median(listLarge), 0, 'f', 3).arg(median(getLarge), 0, 'f', 3).arg(median(scanLarge), 0, 'f', 3)
          .arg(median(saveLarge), 0, 'f', 3));
  say(QStringLiteral("no-op ÷ lstat walk: %1 (goals <= 3, then <= 2)").arg(ratio(median(oursLarge), median(walkLarge))));
  say(QStringLiteral("resident memory of the process around the run after a program start: %1 MiB before, peak %2 MiB "
                     "(goal < 150 MB), %3 MiB after, %4 MiB once freed memory is handed back (malloc_trim)")
          .arg(residentBefore, 0, 'f', 1).arg(residentPeak, 0, 'f', 1).arg(residentAfter, 0, 'f', 1)
          .arg(residentTrimmed, 0, 'f', 1));
  say(QStringLiteral("peak resident memory of a program that starts, loads the index and runs once: %1 MiB (goal < 150 MB)")
          .arg(freshPeak, 0, 'f', 1));
  QStringList keptBefore;
  for (const double before : kept.before) keptBefore.append(QString::number(before, 'f', 1));
  say(QStringLiteral("peak resident memory of a program that starts and keeps running, %1 no-op runs: %2 MiB (goal < 150 MB); "
                     "resident before each run: %3 MiB; its longest loop stall %4 ms")
          .arg(kKeptRuns).arg(kept.peak, 0, 'f', 1).arg(keptBefore.join(QStringLiteral(" / "))).arg(kept.stall, 0, 'f', 1));
  say(QStringLiteral("resident memory around a later no-op run: %1 MiB before, peak %2 MiB: the run adds %3 MiB")
          .arg(residentBeforeWarm, 0, 'f', 1).arg(residentPeakWarm, 0, 'f', 1).arg(residentPeakWarm - residentBeforeWarm, 0, 'f', 1));

  say(QStringLiteral("\n== longest event-loop stall (zero-timer tick gap) =="));
  const ReadableFile big = ReadableFile::openBelow(bigFolder, QStringLiteral("gross.bin"), std::nullopt);
  const double hashStall = longestStallOf([&] { runSync(FerrolynFileStore::_contentHash(big)); });
  // The records are freed on a worker, as a run frees its scans.
  const double scanStall =
      longestStallOf([&] { runSync(dropOnWorkerTask(runSync(second.store->_scanLocalTree(large, {})))); });
  const double runStall = longestStallOf([&] { result = second.sync(large); });
  const double bothStall = longestStallOf([&] {
    Task<QString> digest = FerrolynFileStore::_contentHash(big);
    digest.start();
    result = second.sync(large);
    runSync(std::move(digest));
  });
  say(QStringLiteral("hash of %1 MiB %2 ms; scan of %3 files %4 ms; no-op run over them %5 ms; that run while the big file "
                     "is hashed %6 ms; the first run after a program start %7 ms (goal <= 50 ms)")
          .arg(bigMiB).arg(hashStall, 0, 'f', 1).arg(noopFiles).arg(scanStall, 0, 'f', 1).arg(runStall, 0, 'f', 1)
          .arg(bothStall, 0, 'f', 1).arg(coldStall, 0, 'f', 1));
}

}  // namespace

int main(int argc, char** argv) {
  // The heap as the app and ferrolynctl keep it, for their memory figures.
  mapLargeBlocksApart();
  QCoreApplication app(argc, argv);
  try {
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() == 4 && arguments.at(1) == QStringLiteral("--sync-once")) {
      syncOnce(arguments.at(2), arguments.at(3));
    } else if (arguments.size() == 5 && arguments.at(1) == QStringLiteral("--sync-runs")) {
      syncKeptRunning(arguments.at(3), arguments.at(4), arguments.at(2).toInt());
    } else {
      run();
    }
    return 0;
  } catch (...) {
    std::fprintf(stderr, "ferrolyn-sync-bench: %s\n", currentErrorText().toUtf8().constData());
    return 1;
  }
}
