// The watch of local changes, run by bench/watch/run:
//  1. watching a tree of FERROLYN_WATCH_BENCH_FILES (100,000) files in
//     FERROLYN_WATCH_BENCH_FOLDERS (1,000) folders: the setup time ÷ the
//     bare walks (one lstat per entry, and listing alone), the kernel memory
//     the watches hold (marks and connectors from /sys/kernel/slab, the
//     folders' inodes and dentries they pin, the change of the kernel's Slab
//     total), and the resident memory the watch adds;
//     medians of FERROLYN_WATCH_BENCH_ROUNDS (5) rounds, contenders taking
//     turns;
//  2. against the loopback stack the script starts: the time from saving a
//     file in a watched folder to the end of its upload, for
//     FERROLYN_WATCH_BENCH_SAVES (5) saves, with the program's own settle
//     time.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QUuid>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/errors.h"
#include "core/spawn.h"
#include "platform/folder_watch.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/folder_access.h"
#include "services/sync_name_rules.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void makeTree(const QString& root, int files, int folders) {
  for (int f = 0; f < folders; ++f) {
    const QString folder = QStringLiteral("%1/Ordner %2").arg(root).arg(f, 4, 10, QChar(u'0'));
    QDir().mkpath(folder);
    for (int i = f; i < files; i += folders) {
      QFile file(QStringLiteral("%1/datei-%2.txt").arg(folder).arg(i, 6, 10, QChar(u'0')));
      if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray::number(i).repeated(8)) <= 0) {
        throw std::runtime_error("cannot write the tree");
      }
    }
  }
}

// Every folder listed, nothing examined: the least a watch must do.
std::size_t listingWalk(const std::string& folder) {
  std::size_t count = 0;
  DIR* stream = ::opendir(folder.c_str());
  if (!stream) return 0;
  std::vector<std::string> below;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ++count;
    if (entry->d_type == DT_DIR) below.push_back(folder + '/' + std::string(name));
  }
  ::closedir(stream);
  for (const std::string& path : below) count += listingWalk(path);
  return count;
}

// A field of /proc/self/status or /proc/meminfo in KiB.
long kibField(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ':', 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A number from /sys/kernel/slab/<cache>/<file>, or -1.
long slabValue(const std::string& cache, const char* file) {
  std::ifstream in("/sys/kernel/slab/" + cache + '/' + file);
  long value = -1;
  in >> value;
  return value;
}

// Bytes of the caches holding inotify marks and their connectors; -1 when
// the kernel does not show them. Merged caches count their other users
// too, which a difference cancels.
long markSlabBytes() {
  long bytes = 0;
  for (const char* cache : {"inotify_inode_mark", "fsnotify_mark_connector"}) {
    const long objects = slabValue(cache, "objects"), size = slabValue(cache, "slab_size");
    if (objects < 0 || size < 0) return -1;
    bytes += objects * size;
  }
  return bytes;
}

// What a watched folder keeps in memory beyond its mark: its inode and
// dentry cannot be evicted while watched.
long pinnedBytesPerFolder(const QString& path) {
  struct statfs info {};
  if (::statfs(QFile::encodeName(path).constData(), &info) != 0) return -1;
  const char* inodes = info.f_type == 0xEF53 ? "ext4_inode_cache" : info.f_type == 0x01021994 ? "shmem_inode_cache" : nullptr;
  if (!inodes) return -1;
  return slabValue(inodes, "slab_size") + slabValue("dentry", "slab_size");
}

void watchSetup() {
  const int files = envInt("FERROLYN_WATCH_BENCH_FILES", 100'000);
  const int folders = envInt("FERROLYN_WATCH_BENCH_FOLDERS", 1'000);
  const int rounds = envInt("FERROLYN_WATCH_BENCH_ROUNDS", 5);
  QTemporaryDir work;
  const QString root = work.filePath(QStringLiteral("tree"));
  say(QStringLiteral("== watching %1 files in %2 folders ==").arg(files).arg(folders));
  makeTree(root, files, folders);
  const std::string rootBytes = QFile::encodeName(root).toStdString();
  lstatWalk(root);  // warm the caches for every contender

  std::vector<double> setup, lstats, listings;
  long rssAdded = 0, marksAdded = 0, slabAdded = 0;
  std::size_t watches = 0;
  for (int round = 0; round < rounds; ++round) {
    lstats.push_back(secondsOf([&] { lstatWalk(root); }));
    listings.push_back(secondsOf([&] { listingWalk(rootBytes); }));
    const long rssBefore = kibField("/proc/self/status", "VmRSS");
    const long marksBefore = markSlabBytes();
    const long slabBefore = kibField("/proc/meminfo", "Slab");
    {
      FolderWatch watch(FolderWatch::defaultBudget(), &leftOutByName);
      setup.push_back(secondsOf([&] { watch.setRoots({root}); }));
      watches = watch.watchCount();
      if (!watch.overLimit().isEmpty()) throw std::runtime_error("the tree went over the watch budget");
      if (round == 0) {
        rssAdded = kibField("/proc/self/status", "VmRSS") - rssBefore;
        marksAdded = markSlabBytes() - marksBefore;
        slabAdded = kibField("/proc/meminfo", "Slab") - slabBefore;
      }
    }
  }
  say(QStringLiteral("watches %1 (budget %2); setup %3 s, lstat walk %4 s, listing walk %5 s")
          .arg(watches).arg(FolderWatch::defaultBudget()).arg(median(setup), 0, 'f', 4)
          .arg(median(lstats), 0, 'f', 4).arg(median(listings), 0, 'f', 4));
  say(QStringLiteral("setup ÷ lstat walk: %1; setup ÷ listing walk: %2 (goal: report)")
          .arg(median(setup) / median(lstats), 0, 'f', 2).arg(median(setup) / median(listings), 0, 'f', 2));
  const double perWatch = static_cast<double>(marksAdded) / static_cast<double>(watches);
  const long pinned = pinnedBytesPerFolder(root);
  say(QStringLiteral("kernel memory: marks and connectors %1 KiB (%2 bytes per watch); pinned inode and dentry %3 bytes "
                     "per watch; together %4 KiB; the kernel's Slab total changed by %5 KiB (noisy) (goal: report)")
          .arg(marksAdded / 1024.0, 0, 'f', 1).arg(perWatch, 0, 'f', 0).arg(pinned)
          .arg((static_cast<double>(marksAdded) + static_cast<double>(pinned) * static_cast<double>(watches)) / 1024.0, 0, 'f', 0)
          .arg(slabAdded));
  say(QStringLiteral("resident memory added by the first watch: %1 KiB (goal < 20 MB)").arg(rssAdded));
}

// A program without a window: folders are given by path.
class GivenFolders : public FolderAccess {
 public:
  Task<std::optional<_SelectedFerrolynFolder>> chooseFolder(std::optional<QString>) override { co_return std::nullopt; }
  Task<QString> startAccess(QString bookmark) override { co_return bookmark; }
  Task<void> stopAccess(QString) override { co_return; }
  Task<void> openFolder(QString) override { co_return; }
};

// Runs the loop until `done` holds or `limit` has passed; whether it held.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void saveToUpload() {
  const int saves = envInt("FERROLYN_WATCH_BENCH_SAVES", 5);
  say(QStringLiteral("\n== a saved file until its upload ended, %1 saves ==").arg(saves));
  QTemporaryDir work;
  auto preferences = std::make_shared<PreferencesStore>(work.filePath(QStringLiteral("preferences.sqlite")));
  auto http = std::make_shared<HttpClient>();
  FirebaseIdentityOptions options;
  options.store = preferences;
  options.http = http;
  auto identity = std::make_shared<FirebaseIdentityProvider>(std::move(options));
  runSync(identity->initializeDefaultApp());
  auto api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
  auto fileStore = std::make_shared<FerrolynFileStore>(preferences, api);
  runSync(identity->createUserWithEmailAndPassword(
      QStringLiteral("watch-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)),
      QStringLiteral("geheim-123")));
  FerrolynDesktopSyncService sync(preferences, fileStore, api, [identity] { return identity->currentUser() != nullptr; },
                                  std::make_shared<GivenFolders>());
  const QString folder = work.filePath(QStringLiteral("Dokumente"));
  runSync(sync.startForAuthenticatedUser());
  runSync(sync.addFolder(folder));
  if (!sync.isWatching() || sync.errorMessage()) throw std::runtime_error("the folder is not watched");

  QStringList uploaded;
  QObject::connect(fileStore.get(), &FerrolynFileStore::fileTransferred, [&](FerrolynSyncProgress::Phase, const QString& path) {
    uploaded.append(path);
  });
  std::vector<double> latencies;
  for (int i = 0; i < saves; ++i) {
    const QString name = QStringLiteral("Bericht %1.txt").arg(i);
    const auto saved = Clock::now();
    QFile file(folder + u'/' + name);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(10 * 1024, 'b')) <= 0) throw std::runtime_error("cannot save");
    file.close();
    if (!runUntil([&] { return uploaded.contains(name); }, std::chrono::seconds(60))) throw std::runtime_error("no upload");
    latencies.push_back(std::chrono::duration<double>(Clock::now() - saved).count());
    // The next save meets a watch at rest.
    runUntil([&] { return !sync.syncNowActive(); }, std::chrono::seconds(60));
    runUntil([] { return false; }, std::chrono::milliseconds(500));
  }
  say(QStringLiteral("save to upload: median %1 s, max %2 s, settle time %3 s (goal < 5 s)")
          .arg(median(latencies), 0, 'f', 2)
          .arg(*std::max_element(latencies.begin(), latencies.end()), 0, 'f', 2)
          .arg(std::chrono::duration<double>(FerrolynDesktopSyncService::kSettleTime).count(), 0, 'f', 0));
  runSync(sync.stopSyncing());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  try {
    watchSetup();
    if (!qEnvironmentVariableIsSet("FERROLYN_API_BASE_URL")) throw std::runtime_error("FERROLYN_API_BASE_URL is not set: run bench/watch/run");
    saveToUpload();
    return 0;
  } catch (...) {
    std::fprintf(stderr, "ferrolyn-watch-bench: %s\n", currentErrorText().toUtf8().constData());
    return 1;
  }
}
