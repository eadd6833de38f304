// The synchronisation run of FerrolynFileStore.
#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"

namespace {

namespace fs = std::filesystem;

const QString kOctetStream = QStringLiteral("application/octet-stream");

[[noreturn]] void failWithErrno(const char* what, const QString& path) {
  throw fs::filesystem_error(what, fs::path(QFile::encodeName(path).toStdString()),
                             std::error_code(errno, std::generic_category()));
}

bool isDirectory(const QString& path) {
  struct stat status {};
  return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FileStatus {
  std::int64_t sizeBytes = 0;
  DateTime modifiedAt;
};

// The status the scan would read, for the file itself (not a link's target).
FileStatus fileStatus(const QString& path) {
  struct stat status {};
  if (::lstat(QFile::encodeName(path).constData(), &status) != 0) failWithErrno("cannot read file status", path);
  return {status.st_size, DateTime::fromMicroseconds(
                              static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000 + status.st_mtim.tv_nsec / 1000,
                              false)};
}

QString signatureOf(const FileStatus& status) {
  return FerrolynFileStore::_localSignature(status.sizeBytes, status.modifiedAt);
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

enum class Target {
  Free,      // nothing there; every folder on the way is a real folder
  Occupied,  // something is there already
  Unsafe,    // a symbolic link on the way or at the target
};

// Checks the way from the root to `target` (root + "/" + segments) without
// following a symbolic link anywhere below the root, and creates the
// missing folders. A link on the way could lead the download out of the
// root; one at the target would be written through.
Target prepareTarget(const QString& cleanRoot, const QString& target) {
  const QStringList parts = target.sliced(cleanRoot.size() + (cleanRoot.endsWith(u'/') ? 0 : 1)).split(u'/');
  for (const QString& part : parts) {
    if (part.contains(QChar(u'\0'))) return Target::Unsafe;
  }
  Descriptor folder(::open(QFile::encodeName(cleanRoot).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) failWithErrno("cannot open folder", cleanRoot);
  QString reached = cleanRoot;
  for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
    const QByteArray name = QFile::encodeName(parts[i]);
    reached += u'/' + parts[i];
    struct stat status {};
    if (::fstatat(folder.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) failWithErrno("cannot read folder status", reached);
      if (::mkdirat(folder.get(), name.constData(), 0777) != 0 && errno != EEXIST) {
        failWithErrno("cannot create folder", reached);
      }
    } else if (S_ISLNK(status.st_mode)) {
      return Target::Unsafe;
    }
    // O_NOFOLLOW also holds if a link took the folder's place meanwhile.
    Descriptor next(::openat(folder.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP) return Target::Unsafe;
      failWithErrno("cannot create folder", reached);
    }
    folder = std::move(next);
  }
  struct stat status {};
  if (::fstatat(folder.get(), QFile::encodeName(parts.last()).constData(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISLNK(status.st_mode) ? Target::Unsafe : Target::Occupied;
  }
  if (errno != ENOENT) failWithErrno("cannot read file status", target);
  return Target::Free;
}

}  // namespace

// The working state of one run.
class FerrolynFileStore::SyncRun {
 public:
  explicit SyncRun(FerrolynFileStore& store) : store_(store) {}

  Task<FerrolynSyncResult> run(QList<FerrolynSyncRoot> roots) {
    co_await store_.load();

    QList<FerrolynSyncRoot> kept;
    for (const FerrolynSyncRoot& root : roots) {
      if (!root.path.trimmed().isEmpty()) kept.append(root);
    }
    if (kept.isEmpty()) throw FerrolynSyncException(QStringLiteral("Es ist kein Sync-Ordner ausgewählt."));
    for (const FerrolynSyncRoot& root : kept) {
      if (!isDirectory(root.path)) {
        throw FerrolynSyncException(QStringLiteral("Der gewählte Ferrolyn-Ordner existiert nicht: ") + root.path);
      }
    }

    // The first folder is scanned while the list request is in flight. The
    // request is awaited in any case before anything fails, so that it never
    // outlives this run; its failure comes first, as the earlier step's.
    report(FerrolynSyncProgress::Phase::Listing);
    Task<QList<RemoteCloudFile>> listing = store_._loadRemoteIndex();
    listing.start();
    std::optional<QList<FerrolynFile>> firstScan;
    std::exception_ptr scanError;
    try {
      firstScan = co_await scan(kept.first());
    } catch (...) {
      scanError = std::current_exception();
    }
    QList<RemoteCloudFile> listed = co_await std::move(listing);
    remote_ = std::make_unique<RemoteIndex>(std::move(listed));
    if (scanError) std::rethrow_exception(scanError);
    result_.cloudFiles = static_cast<int>(remote_->files.size());

    index_ = store_.files();
    indexByPath_.reserve(index_.size());
    for (qsizetype i = 0; i < index_.size(); ++i) {
      const QString path = index_.at(i).relativePath().trimmed();
      if (path.isEmpty()) continue;
      // With two records for one path, comparing a new record with the one
      // kept here says nothing about the one it replaces.
      if (indexByPath_.contains(path)) store_.unsavedChanges_ = true;
      indexByPath_.insert(path, i);
    }

    for (const FerrolynSyncRoot& root : kept) {
      const QString prefix = _cleanCloudPrefix(root.cloudPrefix);
      if (!prefix.isEmpty()) prefixes_.insert(prefix);
    }

    co_await syncRoot(kept.first(), std::move(*firstScan));
    for (qsizetype i = 1; i < kept.size(); ++i) {
      QList<FerrolynFile> scanned = co_await scan(kept.at(i));
      co_await syncRoot(kept.at(i), std::move(scanned));
    }

    prune();
    report(FerrolynSyncProgress::Phase::Saving);
    if (store_.unsavedChanges_) {
      co_await store_.save();
      store_.unsavedChanges_ = false;
    }
    store_.notifyListeners();
    report(FerrolynSyncProgress::Phase::Finished);
    co_return result_;
  }

 private:
  Task<QList<FerrolynFile>> scan(const FerrolynSyncRoot& root) {
    report(FerrolynSyncProgress::Phase::Scanning);
    return store_._scanLocalFiles(root.path, _cleanCloudPrefix(root.cloudPrefix));
  }

  Task<void> syncRoot(const FerrolynSyncRoot& root, QList<FerrolynFile> scanned) {
    const QString prefix = _cleanCloudPrefix(root.cloudPrefix);
    QSet<QString> localPaths;
    localPaths.reserve(scanned.size());
    for (const FerrolynFile& file : scanned) localPaths.insert(file.relativePath());
    keep_.unite(localPaths);

    // The cloud entries this root may fetch, in the service's order; which
    // ones they are depends only on paths, so they are known up front.
    QList<const RemoteCloudFile*> fetchable;
    for (const RemoteCloudFile& entry : remote_->files) {
      if (_remoteBelongsToRoot(entry.relativePath, prefix, prefixes_)) fetchable.append(&entry);
    }
    progress_.filesToCheck += static_cast<int>(scanned.size());
    for (const RemoteCloudFile* entry : fetchable) {
      if (!localPaths.contains(entry->relativePath)) ++progress_.filesToCheck;
    }

    for (const FerrolynFile& file : scanned) {
      co_await syncLocalFile(file);
      co_await checkpoint();
    }

    const QString cleanRoot = QDir::cleanPath(root.path);
    // Files this root's downloads wrote: a later entry for the same target
    // may replace them, as nobody else's file was there.
    QSet<QString> written;
    for (const RemoteCloudFile* entry : fetchable) {
      keep_.insert(entry->relativePath);
      if (localPaths.contains(entry->relativePath)) continue;
      ++progress_.filesDone;
      const std::optional<QString> target = _localTargetForRoot(entry->relativePath, prefix, root.path);
      if (!target) continue;
      const Target state = prepareTarget(cleanRoot, *target);
      if (state == Target::Unsafe || (state == Target::Occupied && !written.contains(*target))) continue;
      co_await fetchCloudFile(*entry, *target);
      written.insert(*target);
      co_await checkpoint();
    }
  }

  Task<void> syncLocalFile(const FerrolynFile& local) {
    const QString& path = local.relativePath();
    ++result_.localFiles;
    ++progress_.filesDone;
    report(FerrolynSyncProgress::Phase::Checking, path);

    const QString signature = _localSignature(local.sizeBytes(), local.modifiedAt());
    const auto storedSignature = store_.localState_.constFind(path);
    const auto indexed = indexByPath_.constFind(path);
    const FerrolynFile* previous = indexed != indexByPath_.cend() ? &index_.at(*indexed) : nullptr;

    std::optional<QString> cloudId;
    if (previous && previous->cloudFileId()) cloudId = previous->cloudFileId()->trimmed();
    const RemoteCloudFile* remote = remote_->withPath(path);
    if (!remote && cloudId && !cloudId->isEmpty()) remote = remote_->withId(*cloudId);
    if (remote && !remote->id.trimmed().isEmpty()) cloudId = remote->id.trimmed();

    std::optional<QString> digest;
    if (const auto stored = store_.localHashState_.constFind(path); stored != store_.localHashState_.cend()) {
      digest = *stored;
    }
    bool changed = storedSignature == store_.localState_.cend() || *storedSignature != signature;
    if (changed && digest && !digest->isEmpty()) {
      const QString fresh = co_await _contentHash(local.localPath());
      if (fresh == *digest) changed = false;
      digest = fresh;
    }

    const bool upload = !cloudId || cloudId->isEmpty() || changed;
    FerrolynFile::Fields fields = local.fields();
    if (upload) {
      report(FerrolynSyncProgress::Phase::Uploading, path);
      const FerrolynCloudUploadResult sent = co_await store_.cloud_->uploadFile(
          cloudId, local.localPath(), local.name(), local.mimeType().value_or(kOctetStream), path, transferProgress());
      ++result_.uploaded;
      fields.cloudFileId = sent.fileId;
      fields.cloudSizeBytes = sent.sizeBytes;
      fields.cloudUpdatedAt = sent.uploadedAt;
    } else {
      fields.cloudFileId = cloudId;
      fields.cloudSizeBytes = remote && remote->size > 0 ? remote->size
                              : previous                 ? previous->cloudSizeBytes()
                                                         : local.sizeBytes();
      fields.cloudUpdatedAt = remote && remote->updatedAt ? remote->updatedAt
                              : previous                  ? previous->cloudUpdatedAt()
                                                          : std::nullopt;
    }
    fields.isOnlineOnly = false;
    put(FerrolynFile(std::move(fields)), previous);
    setState(store_.localState_, path, signature);

    if (digest && !digest->isEmpty()) {
      setState(store_.localHashState_, path, *digest);
    } else if (upload) {
      co_await rememberDigest(path, local.localPath(), signature);
    }
  }

  Task<void> fetchCloudFile(const RemoteCloudFile& entry, const QString& target) {
    const QString& path = entry.relativePath;
    report(FerrolynSyncProgress::Phase::Downloading, path);
    co_await store_.cloud_->downloadFile(entry.id, target, transferProgress());
    const FileStatus status = fileStatus(target);

    FerrolynFile::Fields fields;
    fields.id = _stableId(path);
    fields.name = target.section(u'/', -1);
    fields.relativePath = path;
    fields.localPath = target;
    fields.sizeBytes = status.sizeBytes;
    fields.modifiedAt = status.modifiedAt;
    fields.mimeType = store_._mimeTypeFor(target);
    if (!fields.mimeType) fields.mimeType = entry.mimeType ? entry.mimeType : kOctetStream;
    fields.cloudFileId = entry.id;
    fields.cloudSizeBytes = entry.size;
    fields.cloudUpdatedAt = entry.updatedAt;
    fields.isOnlineOnly = false;
    put(FerrolynFile(std::move(fields)), nullptr);

    const QString signature = signatureOf(status);
    setState(store_.localState_, path, signature);
    co_await rememberDigest(path, target, signature);
    ++result_.downloaded;
  }

  // Stores the digest of the file as the content that went up or came down,
  // unless the file changed while it was read: a digest of newer content
  // would later pass an edit off as a mere touch and keep it from the cloud.
  Task<void> rememberDigest(const QString& path, const QString& localPath, const QString& signature) {
    const QString digest = co_await _contentHash(localPath);
    if (signatureOf(fileStatus(localPath)) == signature) {
      setState(store_.localHashState_, path, digest);
    } else if (store_.localHashState_.remove(path) > 0) {
      store_.unsavedChanges_ = true;
    }
  }

  // After each finished file: saves what completed so far once enough
  // files or time have passed since the last save. Records stand only for
  // completed transfers, so a saved index never claims what the cloud lacks.
  Task<void> checkpoint() {
    const CheckpointPolicy& policy = store_.checkpointPolicy_;
    const auto now = std::chrono::steady_clock::now();
    if (++finishedSinceSave_ < policy.files && now - lastSave_ < policy.interval) co_return;
    finishedSinceSave_ = 0;
    lastSave_ = now;
    if (!store_.unsavedChanges_) co_return;
    co_await store_.save();
    store_.unsavedChanges_ = false;
  }

  // Puts the record into the index; `previous` is the record this run
  // started with for its path, if any.
  void put(FerrolynFile record, const FerrolynFile* previous) {
    if (!previous || !(*previous == record)) store_.unsavedChanges_ = true;
    store_._upsert(std::move(record));
  }

  void setState(QMap<QString, QString>& state, const QString& path, const QString& value) {
    auto it = state.find(path);
    if (it == state.end()) {
      state.insert(path, value);
      store_.unsavedChanges_ = true;
    } else if (*it != value) {
      *it = value;
      store_.unsavedChanges_ = true;
    }
  }

  void prune() {
    const qsizetype before = store_.files().size() + store_.localState_.size() + store_.localHashState_.size();
    store_._removeFilesOutside(keep_);
    if (store_.files().size() + store_.localState_.size() + store_.localHashState_.size() != before) {
      store_.unsavedChanges_ = true;
    }
  }

  HttpProgress transferProgress() {
    return [this](qint64 done, qint64 total) {
      progress_.bytesDone = done;
      progress_.bytesTotal = total;
      Q_EMIT store_.syncProgress(progress_);
    };
  }

  void report(FerrolynSyncProgress::Phase phase, const QString& cloudPath = {}) {
    progress_.phase = phase;
    progress_.cloudPath = cloudPath;
    progress_.bytesDone = 0;
    progress_.bytesTotal = -1;
    Q_EMIT store_.syncProgress(progress_);
  }

  FerrolynFileStore& store_;
  std::unique_ptr<RemoteIndex> remote_;
  // The index as the run found it, never changed (the store's own list
  // parts from it on the first put), and its positions by trimmed path.
  QList<FerrolynFile> index_;
  QHash<QString, qsizetype> indexByPath_;
  QSet<QString> prefixes_;
  QSet<QString> keep_;
  FerrolynSyncResult result_;
  FerrolynSyncProgress progress_;
  int finishedSinceSave_ = 0;
  std::chrono::steady_clock::time_point lastSave_ = std::chrono::steady_clock::now();
};

Task<FerrolynSyncResult> FerrolynFileStore::synchronizeDirectories(QList<FerrolynSyncRoot> roots) {
  if (!cloud_) throw std::logic_error("a file store without a cloud service cannot synchronise");
  SyncRun run(*this);
  co_return co_await run.run(std::move(roots));
}
