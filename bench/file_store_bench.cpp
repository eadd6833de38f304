// Side-by-side timings of the file index and the local scan against their
// peers, on data that bench/run generates:
//   FERROLYN_BENCH_TREE      a folder tree of non-empty files
//   FERROLYN_BENCH_BIG_FILE  a big file (1 GiB), hashed from the page cache
// Prints medians and the ratios the goals are stated in.
#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "core/spawn.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_file_store.h"
#include "services/index_codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Wall time, and CPU time of this process plus the children waited for. On
// a shared machine the CPU figures are the steadier ones.
struct Timing {
  double wall = 0;
  double cpu = 0;
  long pageFaults = 0;  // minor faults of this process: fresh memory touched
};

Timing usageSoFar() {
  rusage self {};
  getrusage(RUSAGE_SELF, &self);
  return {0, usedCpuSeconds(RUSAGE_SELF) + usedCpuSeconds(RUSAGE_CHILDREN), self.ru_minflt};
}

Timing timingOf(const std::function<void()>& work) {
  const Timing before = usageSoFar();
  const auto start = Clock::now();
  work();
  const Timing after = usageSoFar();
  return {std::chrono::duration<double>(Clock::now() - start).count(), after.cpu - before.cpu,
          after.pageFaults - before.pageFaults};
}

Timing median(std::vector<Timing> values) {
  std::vector<double> walls, cpus, faults;
  for (const Timing& t : values) {
    walls.push_back(t.wall);
    cpus.push_back(t.cpu);
    faults.push_back(static_cast<double>(t.pageFaults));
  }
  std::sort(walls.begin(), walls.end());
  std::sort(cpus.begin(), cpus.end());
  std::sort(faults.begin(), faults.end());
  const std::size_t middle = values.size() / 2;
  return {walls[middle], cpus[middle], static_cast<long>(faults[middle])};
}

// Runs the two contenders alternately so that drift on a shared machine
// hits both alike, after one untimed warm-up round of each.
std::pair<Timing, Timing> sideBySide(int rounds, const std::function<void()>& ours, const std::function<void()>& peer) {
  ours();
  peer();
  std::vector<Timing> oursTimes, peerTimes;
  for (int i = 0; i < rounds; ++i) {
    oursTimes.push_back(timingOf(ours));
    peerTimes.push_back(timingOf(peer));
  }
  return {median(oursTimes), median(peerTimes)};
}

// The floor the scan is measured against: the plain recursive listing with
// one lstat per entry.
std::size_t bareWalk(const fs::path& root) {
  std::size_t files = 0;
  struct stat status {};
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) ++files;
  }
  return files;
}

// CPU seconds one minor page fault costs here: touching fresh memory is
// part of any scan that builds records, and its price differs widely
// between machines (virtual machines pay far more).
double secondsPerPageFault() {
  constexpr std::size_t kBytes = 64u << 20;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const Timing touched = timingOf([&] {
    void* memory = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    for (std::size_t offset = 0; offset < kBytes; offset += static_cast<std::size_t>(pageSize)) {
      static_cast<volatile char*>(memory)[offset] = 1;
    }
    ::munmap(memory, kBytes);
  });
  return touched.cpu / static_cast<double>(std::max(1L, touched.pageFaults));
}

// What the program prints to its standard output, waited for so that its
// CPU time counts.
std::string outputOf(const char* const argv[]) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  return output;
}

// `openssl dgst -sha1 -r FILE`.
std::string openSslDigest(const std::string& file) {
  const char* argv[] = {"openssl", "dgst", "-sha1", "-r", file.c_str(), nullptr};
  const std::string output = outputOf(argv);
  return output.substr(0, output.find(' '));
}

// Anonymous resident memory of this process (RssAnon) in bytes: the
// database file mapped for reading is not counted.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stod(line.substr(8)) * 1024.0;
  }
  std::abort();
}

// What a loaded index holds: the heap in use and the resident memory it
// adds, with the read texts already freed.
struct IndexMemory {
  double heapBytes = 0;
  double residentBytes = 0;
};

// The first load of a program start: this program again, run with
// --load-once, loads the index once in a fresh process and prints the time
// it took, CPU time, page faults and the memory the loaded index holds.
std::pair<Timing, IndexMemory> firstLoadInFreshProcess(const QString& databasePath) {
  const std::string path = databasePath.toStdString();
  const char* argv[] = {"/proc/self/exe", "--load-once", path.c_str(), nullptr};
  Timing t;
  IndexMemory m;
  if (std::sscanf(outputOf(argv).c_str(), "%lf %lf %ld %lf %lf", &t.wall, &t.cpu, &t.pageFaults, &m.heapBytes,
                  &m.residentBytes) != 5) {
    std::abort();
  }
  return {t, m};
}

int loadOnce(const QString& databasePath) {
  FerrolynFileStore store(std::make_shared<PreferencesStore>(databasePath));
  ::malloc_trim(0);
  const double heapBefore = static_cast<double>(mallinfo2().uordblks);
  const double residentBefore = residentBytes();
  const Timing t = timingOf([&] { runSync(store.load()); });
  if (store.files().isEmpty()) return 1;
  // The texts read from the database are gone by now; what is left in
  // use is the index itself.
  ::malloc_trim(0);
  std::printf("%f %f %ld %f %f\n", t.wall, t.cpu, t.pageFaults, static_cast<double>(mallinfo2().uordblks) - heapBefore,
              residentBytes() - residentBefore);
  return 0;
}

void benchScan(const QString& tree) {
  FerrolynFileStore store(nullptr);
  std::size_t scanned = 0, walked = 0;
  const auto [scan, walk] = sideBySide(
      5, [&] { scanned = runSync(store._scanLocalFiles(tree, QStringLiteral("Bench"))).size(); },
      [&] { walked = bareWalk(fs::path(tree.toStdString())); });
  if (scanned != walked) std::printf("    (the scan kept %zu of %zu files)\n", scanned, walked);
  std::printf("(a) scan of %zu files: _scanLocalFiles %.3f s wall / %.3f s CPU, bare walk + lstat %.3f s / %.3f s\n",
              scanned, scan.wall, scan.cpu, walk.wall, walk.cpu);
  std::printf("    ratio scan / bare walk = %.2f wall, %.2f CPU (goal <= 1.5)\n", scan.wall / walk.wall,
              scan.cpu / walk.cpu);
  const double faultCost = secondsPerPageFault();
  std::printf("    page faults per round: scan %ld, walk %ld, at %.1f us each; CPU ratio without them %.2f\n",
              scan.pageFaults, walk.pageFaults, faultCost * 1e6,
              (scan.cpu - faultCost * static_cast<double>(scan.pageFaults)) /
                  (walk.cpu - faultCost * static_cast<double>(walk.pageFaults)));
}

void benchUpsert(const QString& tree) {
  FerrolynFileStore scanner(nullptr);
  const QList<FerrolynFile> scanned = runSync(scanner._scanLocalFiles(tree, QStringLiteral("Bench")));
  QList<FerrolynFile> shuffled = scanned;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));

  // Reading the list at the end merges the last puts in.
  const auto putAll = [](FerrolynFileStore& store, const QList<FerrolynFile>& records) {
    for (const FerrolynFile& f : records) store._upsert(f);
    if (store.files().size() < records.size()) std::abort();
  };
  const auto intoEmpty = [&](const QList<FerrolynFile>& records) {
    std::vector<Timing> times;
    for (int round = 0; round < 3; ++round) {
      FerrolynFileStore store(nullptr);
      times.push_back(timingOf([&] { putAll(store, records); }));
    }
    return median(times);
  };
  const Timing ordered = intoEmpty(scanned);
  const Timing random = intoEmpty(shuffled);
  std::printf("(b) %lld _upsert calls of fresh records into an empty store: %.3f s wall / %.3f s CPU in scan order, "
              "%.3f s / %.3f s shuffled\n",
              static_cast<long long>(scanned.size()), ordered.wall, ordered.cpu, random.wall, random.cpu);
  FerrolynFileStore full(nullptr);
  putAll(full, scanned);
  const Timing replace = timingOf([&] { putAll(full, shuffled); });
  std::printf("    the same records, shuffled, into the full store (every call replaces): %.3f s / %.3f s CPU\n",
              replace.wall, replace.cpu);
}

void benchContentHash(const QString& bigFile) {
  const double bytes = static_cast<double>(QFileInfo(bigFile).size());
  QString ours;
  std::string peer;
  const auto [hash, openssl] = sideBySide(
      3,
      [&] {
        const QFileInfo info(bigFile);
        ours = runSync(FerrolynFileStore::_contentHash(
            ReadableFile::openBelow(info.absolutePath(), info.fileName(), std::nullopt)));
      },
      [&] { peer = openSslDigest(bigFile.toStdString()); });
  if (ours.toStdString() != peer) {
    std::fprintf(stderr, "digests differ: %s vs %s\n", qPrintable(ours), peer.c_str());
    std::exit(1);
  }
  std::printf("(c) SHA-1 of %.0f MiB from the page cache: _contentHash %.3f s (%.2f GB/s), openssl dgst -sha1 %.3f s "
              "(%.2f GB/s), wall\n",
              bytes / (1 << 20), hash.wall, bytes / hash.wall / 1e9, openssl.wall, bytes / openssl.wall / 1e9);
  std::printf("    ratio throughput _contentHash / openssl = %.2f wall, %.2f CPU (goal >= 0.9)\n",
              openssl.wall / hash.wall, openssl.cpu / hash.cpu);
}

// The three stored keys of an index of `count` files, as a run over a
// synchronised folder leaves them, written straight into the preferences.
void seedIndex(PreferencesStore& preferences, int count) {
  Json files = Json::array();
  nlohmann::json signatures = nlohmann::json::object();
  nlohmann::json digests = nlohmann::json::object();
  const DateTime modified = DateTime::fromMicroseconds(1'765'000'000'123'456, false);
  const DateTime uploaded = DateTime::fromMilliseconds(1'765'000'100'000, true);
  for (int i = 0; i < count; ++i) {
    FerrolynFile::Fields f;
    f.relativePath = QStringLiteral("Belege/Ordner %1/datei-%2.pdf").arg(i / 1000, 3, 10, QChar(u'0')).arg(i, 6, 10, QChar(u'0'));
    f.id = FerrolynFileStore::_stableId(f.relativePath);
    f.name = f.relativePath.section(u'/', -1);
    f.localPath = QStringLiteral("/home/anna/Ferrolyn/") + f.relativePath;
    f.sizeBytes = 4096 + i;
    f.modifiedAt = modified;
    f.mimeType = QStringLiteral("application/pdf");
    f.cloudFileId = f.id.left(24);
    f.cloudSizeBytes = f.sizeBytes;
    f.cloudUpdatedAt = uploaded;
    files.push_back(FerrolynFile(f).toJson());
    const std::string key = f.relativePath.toStdString();
    signatures[key] = FerrolynFileStore::_localSignature(f.sizeBytes, f.modifiedAt).toStdString();
    digests[key] = f.id.toStdString();
  }
  runSync(preferences.setString(QStringLiteral("ferrolyn_desktop_files_v1"), QString::fromStdString(files.dump())));
  runSync(preferences.setString(QStringLiteral("ferrolyn_desktop_local_state_v1"), QString::fromStdString(signatures.dump())));
  runSync(preferences.setString(QStringLiteral("ferrolyn_desktop_local_hash_state_v1"), QString::fromStdString(digests.dump())));
}

// Where load and save spend their time: the database reads and writes
// alone, and decoding and encoding alone.
void benchIndexParts(PreferencesStore& preferences, const FerrolynFileStore& store) {
  const QString keys[] = {QStringLiteral("ferrolyn_desktop_files_v1"), QStringLiteral("ferrolyn_desktop_local_state_v1"),
                          QStringLiteral("ferrolyn_desktop_local_hash_state_v1")};
  std::vector<std::optional<TextBuffer>> read;
  std::vector<Timing> reads, decodes, encodes, writes;
  std::vector<std::pair<QString, std::optional<TextBuffer>>> values;
  for (int round = 0; round < 5; ++round) {
    reads.push_back(timingOf([&] { read = runSync(preferences.getUtf8s({keys[0], keys[1], keys[2]})); }));
    decodes.push_back(timingOf([&] {
      const QList<FerrolynFile> files = *decodeFileIndex(read[0]->view());
      if (files.size() != store.files().size()) std::abort();
      for (int i = 1; i < 3; ++i) decodeIndexState(read[i]->view(), files);
    }));
    encodes.push_back(timingOf([&] {
      values.clear();
      values.emplace_back(keys[0], encodeFileIndex(store.files()));
      values.emplace_back(keys[1], encodeIndexState(store.localState()));
      values.emplace_back(keys[2], encodeIndexState(store.localHashState()));
    }));
    writes.push_back(timingOf([&] { runSync(preferences.setStrings(std::move(values))); }));
  }
  const Timing r = median(reads), d = median(decodes), e = median(encodes), w = median(writes);
  std::printf("    parts of load: database read %.3f s / %.3f s CPU / %ld page faults, decoding %.3f s / %.3f s CPU / %ld\n",
              r.wall, r.cpu, r.pageFaults, d.wall, d.cpu, d.pageFaults);
  std::printf("    parts of save: encoding %.3f s / %.3f s CPU / %ld page faults, database transaction %.3f s / %.3f s CPU / %ld\n",
              e.wall, e.cpu, e.pageFaults, w.wall, w.cpu, w.pageFaults);
}

// Loading the stored index at start and saving it (three keys, one
// transaction), against parsing the same three texts alone.
void benchIndexStore(int count) {
  QTemporaryDir folder;
  auto preferences = std::make_shared<PreferencesStore>(folder.filePath(QStringLiteral("preferences.sqlite")));
  seedIndex(*preferences, count);
  std::vector<std::string> texts;
  for (const char* key : {"ferrolyn_desktop_files_v1", "ferrolyn_desktop_local_state_v1", "ferrolyn_desktop_local_hash_state_v1"}) {
    texts.push_back(runSync(preferences->getString(QString::fromLatin1(key)))->toStdString());
  }
  std::unique_ptr<FerrolynFileStore> store;
  std::size_t parsed = 0;
  const auto [load, parse] = sideBySide(
      5,
      [&] {
        store = std::make_unique<FerrolynFileStore>(preferences);
        runSync(store->load());
        if (store->files().size() != count || store->localState().size() != count) std::abort();
      },
      [&] {
        parsed = 0;
        for (const std::string& text : texts) parsed += nlohmann::json::parse(text).size();
      });
  std::vector<Timing> saves;
  for (int i = 0; i < 5; ++i) saves.push_back(timingOf([&] { runSync(store->save()); }));
  const Timing save = median(saves);
  double megabytes = 0;
  for (const std::string& text : texts) megabytes += static_cast<double>(text.size()) / 1e6;
  std::printf("(d) index of %d files (%.1f MB of JSON in three keys): load at start %.3f s wall / %.3f s CPU "
              "(goal <= 0.5 s), save %.3f s / %.3f s CPU (goal <= 0.5 s)\n",
              count, megabytes, load.wall, load.cpu, save.wall, save.cpu);
  std::printf("    page faults: load %ld, save %ld\n", load.pageFaults, save.pageFaults);
  std::vector<Timing> firstLoads;
  std::vector<double> heaps, residents;
  for (int i = 0; i < 5; ++i) {
    const auto [timing, memory] = firstLoadInFreshProcess(preferences->path());
    firstLoads.push_back(timing);
    heaps.push_back(memory.heapBytes);
    residents.push_back(memory.residentBytes);
  }
  const Timing first = median(firstLoads);
  std::printf("    first load in a fresh process (as at a program start): %.3f s wall / %.3f s CPU, %ld page faults "
              "(goal <= 0.5 s)\n", first.wall, first.cpu, first.pageFaults);
  std::sort(heaps.begin(), heaps.end());
  std::sort(residents.begin(), residents.end());
  std::printf("    memory of the loaded index: heap in use %.1f MiB (%.0f bytes per file), resident %.1f MiB "
              "(%.0f bytes per file)\n", heaps[2] / (1 << 20), heaps[2] / count, residents[2] / (1 << 20),
              residents[2] / count);
  std::printf("    nlohmann::json::parse of the three texts alone: %.3f s wall; ratio load / parse = %.2f\n", parse.wall,
              load.wall / parse.wall);
  benchIndexParts(*preferences, *store);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString tree = qEnvironmentVariable("FERROLYN_BENCH_TREE");
  const QString bigFile = qEnvironmentVariable("FERROLYN_BENCH_BIG_FILE");
  if (argc > 2 && std::string(argv[1]) == "--load-once") return loadOnce(QString::fromLocal8Bit(argv[2]));
  // A database to profile a load with: --seed DB, then --load-once DB under perf.
  if (argc > 2 && std::string(argv[1]) == "--seed") {
    PreferencesStore preferences(QString::fromLocal8Bit(argv[2]));
    seedIndex(preferences, 100'000);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--index-only") {
    benchIndexStore(100'000);
    return 0;
  }
  if (tree.isEmpty() || bigFile.isEmpty()) {
    std::fprintf(stderr, "file_store_bench: set FERROLYN_BENCH_TREE and FERROLYN_BENCH_BIG_FILE (bench/run does)\n");
    return 2;
  }
  std::printf("== file index and scan ==\n");
  benchScan(tree);
  benchUpsert(tree);
  benchContentHash(bigFile);
  benchIndexStore(100'000);
  return 0;
}
