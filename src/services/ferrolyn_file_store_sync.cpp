// The synchronisation run of FerrolynFileStore.
#include <QDir>
#include <QFile>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <sys/stat.h>
#include <vector>

#include "core/allocator.h"
#include "core/awaitables.h"
#include "core/in_lanes.h"
#include "core/stop.h"
#include "core/worker.h"
#include "platform/anchored_path.h"
#include "platform/anchored_write.h"
#include "platform/unsynced_folders.h"
#include "services/conflict_copy_name.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/sync_error_text.h"
#include "services/sync_plan.h"

namespace {

const QString kOctetStream = QStringLiteral("application/octet-stream");
constexpr int kConflictCopyAttempts = 100;
// Steps that need no wait (a record refreshed, a file left out) run back to
// back; after this long the loop gets a turn to draw the window.
constexpr std::chrono::milliseconds kLongestTurn{10};
const QString kFolderNotSafe =
    QStringLiteral("Die Cloud-Version wurde nicht geholt: Der Ordner von %1 ist eine Verknüpfung oder fehlt.");

bool isDirectory(const QString& path) {
  struct stat status {};
  return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FileStatus {
  std::int64_t sizeBytes = 0;
  DateTime modifiedAt;
};

FileStatus fileStatus(const struct stat& status) {
  return {status.st_size, DateTime::fromMicroseconds(
                              static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000 + status.st_mtim.tv_nsec / 1000,
                              false)};
}

QString signatureOf(const FileStatus& status) {
  return FerrolynFileStore::_localSignature(status.sizeBytes, status.modifiedAt);
}

// `path` below the cleaned root, without the leading "/".
QString relativeBelow(const QString& cleanRoot, const QString& path) {
  QString below = path.sliced(std::min(cleanRoot.size(), path.size()));
  while (below.startsWith(u'/')) below.remove(0, 1);
  return below;
}

// A fetched cloud version, removed unless the run gave it a place.
class FetchedVersion {
 public:
  explicit FetchedVersion(AnchoredWrite& file) : file_(file) {}
  ~FetchedVersion() {
    if (!arrived_) return;
    try {
      file_.remove();
    } catch (...) {
      // Then it is no longer the file this run wrote there: not ours to delete.
    }
  }
  FetchedVersion(const FetchedVersion&) = delete;
  FetchedVersion& operator=(const FetchedVersion&) = delete;
  void arrived() { arrived_ = true; }
  void placed() { arrived_ = false; }

 private:
  AnchoredWrite& file_;
  bool arrived_ = false;
};

}  // namespace

// One run in three phases: scan every root while the list request is in
// flight, plan every step from what was found, then carry the steps out,
// several transfers at once. A step that fails for its own file is skipped
// and noted; only errors of the whole run, and a stop, end it.
class FerrolynFileStore::SyncRun {
 public:
  SyncRun(FerrolynFileStore& store, std::stop_token stop) : store_(store), stop_(std::move(stop)) {}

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

    // The request is awaited in any case before anything fails, so that it
    // never outlives this run; its failure comes first, as the earlier step's.
    report(FerrolynSyncProgress::Phase::Listing);
    Task<QList<RemoteCloudFile>> listing = store_._loadRemoteIndex(stop_);
    listing.start();
    // All that the plan needs besides the list is read while the request
    // is in flight: the scans and the digests they call for.
    std::exception_ptr scanError;
    try {
      for (const FerrolynSyncRoot& root : kept) {
        throwIfStopped(stop_);
        scans_.append(co_await scan(root));
      }
      co_await readDigests();
    } catch (...) {
      scanError = std::current_exception();
    }
    QList<RemoteCloudFile> listed = co_await std::move(listing);
    // Named: GCC 12 mishandles a capturing temporary inside co_await.
    auto indexing = onWorker([listed = std::make_shared<QList<RemoteCloudFile>>(std::move(listed))] {
      return std::make_unique<RemoteIndex>(std::move(*listed));
    });
    remote_ = co_await indexing;
    if (scanError) std::rethrow_exception(scanError);
    result_.cloudFiles = static_cast<int>(remote_->files.size());
    throwIfStopped(stop_);

    // The index as the run found it, never changed: the plan points into
    // it, and the store's own list parts from it on the first put.
    index_ = store_.files();
    // Planning 100,000 files would hold up the window: it runs on a worker
    // over what only this run touches (and copies of the two states).
    auto planning = onWorker([scans = &scans_, remote = remote_.get(), index = &index_, localState = store_.localState_,
                              hashState = store_.localHashState_] {
      return planSync(*scans, *remote, StoredSyncState{*index, localState, hashState});
    });
    plan_ = co_await planning;
    result_.localFiles = plan_.localFiles;
    if (plan_.indexHasDuplicates) store_.unsavedChanges_ = true;
    // What the steps need of the scans is in the plan.
    co_await dropScannedFiles();
    std::exception_ptr ended;
    try {
      co_await propagate();
    } catch (...) {
      ended = std::current_exception();
    }

    report(FerrolynSyncProgress::Phase::Saving);
    if (ended) {
      // What completed before a stop or a failure of the whole run stands,
      // so the next run goes on from there. Should the save fail as well,
      // the last complete save stays, and the first failure is the news.
      try {
        co_await saveChanges();
      } catch (...) {
      }
      store_.notifyListeners();
      std::rethrow_exception(ended);
    }
    co_await saveChanges();
    store_.notifyListeners();
    report(FerrolynSyncProgress::Phase::Finished);
    co_return result_;
  }

  // Frees what the run built, on a worker; called once the run has ended,
  // however it ended. The store's records share nothing mutable with it.
  Task<void> release() {
    struct Built {
      std::unique_ptr<RemoteIndex> remote;
      QList<FerrolynFile> index;
      SyncPlan plan;
      QList<RootScan> scans;
    };
    auto dropping = dropOnWorker(Built{std::move(remote_), std::move(index_), std::move(plan_),
                                       std::move(scans_)});
    co_await dropping;
    // Until the next run, what it freed is the system's again.
    auto trimming = onWorker(returnFreedMemory);
    co_await trimming;
  }

 private:
  Task<RootScan> scan(const FerrolynSyncRoot& root) {
    report(FerrolynSyncProgress::Phase::Scanning);
    RootScan scanned;
    scanned.root = root;
    scanned.prefix = _cleanCloudPrefix(root.cloudPrefix);
    scanned.local = co_await store_._scanLocalTree(root.path, scanned.prefix, stop_);
    co_return scanned;
  }

  // Reads the content of the files whose signature changed and that have
  // a stored digest: the plan tells a touched file from an edited one by it.
  // As many at once as the machine has cores. Finding them runs on a
  // worker: 100,000 look-ups would hold up the window.
  Task<void> readDigests() {
    auto finding = onWorker([scans = &scans_, localState = store_.localState_, hashState = store_.localHashState_] {
      std::vector<std::pair<RootScan*, qsizetype>> changed;
      for (RootScan& root : *scans) {
        const LocalScan& files = root.local;
        for (qsizetype i = 0; i < files.size(); ++i) {
          const QString path = files.cloudPath(i);
          const auto stored = hashState.constFind(path);
          if (stored == hashState.cend() || stored.isEmptyText()) continue;
          const auto signature = localState.constFind(path);
          if (signature != localState.cend() &&
              signature.isSignature(files.sizeBytes(i), files.modifiedMilliseconds(i))) {
            continue;
          }
          if (files.unreadable.contains(files.localPath(i))) continue;
          changed.emplace_back(&root, i);
        }
      }
      return changed;
    });
    const std::vector<std::pair<RootScan*, qsizetype>> changed = co_await finding;
    const auto step = [&](std::size_t i) { return readDigest(*changed[i].first, changed[i].second); };
    co_await inLanes(QThread::idealThreadCount(), changed.size(), step);
  }

  // Once planned, the scanned records are left to the plan's own copies:
  // freed at once, on a worker, so that they are not alive beside the
  // transfers' memory. Only each root's path stays.
  Task<void> dropScannedFiles() {
    std::vector<LocalScan> scanned;
    scanned.reserve(static_cast<std::size_t>(scans_.size()));
    for (RootScan& root : scans_) scanned.push_back(std::move(root.local));
    auto dropping = dropOnWorker(std::move(scanned));
    co_await dropping;
  }

  Task<void> readDigest(RootScan& root, qsizetype at) {
    const QString localPath = root.local.localPath(at);
    report(FerrolynSyncProgress::Phase::Scanning, root.local.cloudPath(at));
    std::exception_ptr failure;
    try {
      const ReadableFile scanned = openScanned(QDir::cleanPath(root.root.path), localPath, root.local.identity(at));
      root.digests.insert(localPath, co_await _contentHash(scanned, stop_));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (endsSyncRun(failure)) std::rethrow_exception(failure);
    root.local.unreadable.insert(localPath, syncErrorText(failure));
  }

  // Carries the plan out, up to the store's number of transfers at once,
  // each lane taking the next step when it is free. A step's own failure
  // leaves its path's record and state as they were, so the next run tries
  // again; the first failure of the whole run lets no further step begin,
  // and the run ends with it once the steps in hand have ended.
  Task<void> propagate() {
    const SyncPlan& plan = plan_;
    const QList<RootScan>& roots = scans_;
    progress_.filesToCheck = plan.inStep;
    progress_.filesDone = plan.inStep;
    for (const SyncAction& action : plan.actions) {
      if (action.kind != SyncAction::Kind::Forget) ++progress_.filesToCheck;
    }
    firstAction_ = plan.actions.data();
    std::exception_ptr ended;
    try {
      // Named: GCC 12 mishandles a capturing temporary inside co_await.
      const auto step = [&](std::size_t i) {
        throwIfStopped(stop_);
        return carryOut(plan.actions[i], roots);
      };
      co_await inLanes(store_.transfers_, plan.actions.size(), step);
    } catch (...) {
      ended = std::current_exception();
    }
    co_await finishAsking();
    try {
      co_await finishPlacing();
    } catch (...) {
      if (!ended) ended = std::current_exception();
    }
    // Listed in the plan's order, however the lanes finished.
    std::stable_sort(skipped_.begin(), skipped_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [step, file] : skipped_) result_.skipped.append(std::move(file));
    if (ended) std::rethrow_exception(ended);
    // A conflict copy of this run may have taken a forgotten path.
    if (!forgotten_.isEmpty()) prune(forgotten_ - keptByRun_);
  }

  // Notes `path` as left out by the step `action` of the plan.
  void skip(const SyncAction& action, const QString& path, const QString& message) {
    skipped_.emplace_back(&action - firstAction_, FerrolynSkippedFile{path, message});
  }

  Task<void> carryOut(const SyncAction& action, const QList<RootScan>& roots) {
    if (std::chrono::steady_clock::now() - turnStarted_ > kLongestTurn) {
      co_await nextTurn();
      turnStarted_ = std::chrono::steady_clock::now();
      throwIfStopped(stop_);
    }
    if (action.kind == SyncAction::Kind::Forget) {
      forgotten_.insert(action.cloudPath);
      co_return;
    }
    ++progress_.filesDone;
    if (action.kind == SyncAction::Kind::Skip) {
      skip(action, action.cloudPath, action.message);
      co_return;
    }
    std::exception_ptr failure;
    try {
      switch (action.kind) {
        case SyncAction::Kind::UploadNew:
        case SyncAction::Kind::UploadReplacing:
          co_await upload(action);
          break;
        case SyncAction::Kind::RefreshRecord:
          refresh(action);
          break;
        case SyncAction::Kind::Download:
          co_await download(action, QDir::cleanPath(roots.at(action.root).root.path));
          break;
        case SyncAction::Kind::UpdateFromCloud:
        case SyncAction::Kind::Conflict:
        case SyncAction::Kind::CompareContent:
          co_await reconcile(action, QDir::cleanPath(roots.at(action.root).root.path));
          break;
        case SyncAction::Kind::Skip:
        case SyncAction::Kind::Forget:
          break;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (endsSyncRun(failure)) std::rethrow_exception(failure);
      skip(action, action.cloudPath, syncErrorText(failure));
    }
    co_await checkpoint();
  }

  Task<void> upload(const SyncAction& action) {
    const FerrolynFile& local = action.file;
    const QString& path = action.cloudPath;
    report(FerrolynSyncProgress::Phase::Checking, path);
    report(FerrolynSyncProgress::Phase::Uploading, path);
    const FerrolynCloudUploadResult sent =
        co_await store_.cloud_->uploadFile(action.cloudId, openScanned(action), local.name(),
                                           local.mimeType().value_or(kOctetStream), path,
                                           transferProgress(FerrolynSyncProgress::Phase::Uploading, path), stop_);
    ++result_.uploaded;
    Q_EMIT store_.fileTransferred(FerrolynSyncProgress::Phase::Uploading, path);
    FerrolynFile::Fields fields = local.fields();
    fields.cloudFileId = sent.fileId;
    fields.cloudSizeBytes = sent.sizeBytes;
    fields.cloudUpdatedAt = sent.uploadedAt;
    fields.isOnlineOnly = false;
    put(FerrolynFile(std::move(fields)), action.previous);
    setState(store_.localState_, path, action.signature);
    // The digest of exactly the bytes that went up, read in the same pass.
    if (!sent.sha1.isEmpty()) {
      setState(store_.localHashState_, path, sent.sha1);
    } else if (store_.localHashState_.remove(path) > 0) {
      store_.unsavedChanges_ = true;
    }
  }

  void refresh(const SyncAction& action) {
    report(FerrolynSyncProgress::Phase::Checking, action.cloudPath);
    put(action.file, action.previous);
    setState(store_.localState_, action.cloudPath, action.signature);
    if (action.digest) setState(store_.localHashState_, action.cloudPath, *action.digest);
  }

  // The file the scan saw at `localPath` below `cleanRoot`, open for
  // reading; raises LocalFileChanged when its name now stands for something else.
  static ReadableFile openScanned(const QString& cleanRoot, const QString& localPath, const FileIdentity& identity) {
    return ReadableFile::openBelow(cleanRoot, relativeBelow(cleanRoot, localPath), identity);
  }
  ReadableFile openScanned(const SyncAction& action) const {
    return openScanned(QDir::cleanPath(scans_.at(action.root).root.path), action.file.localPath(), action.identity);
  }

  Task<void> download(const SyncAction& action, const QString& cleanRoot) {
    std::optional<Task<QUrl>> asked = takeAsked(action);
    const QString& target = action.target;
    // Something is there already, or a link stands on the way: it is not
    // this run's to replace or to follow.
    std::optional<AnchoredWrite> out = AnchoredWrite::open(cleanRoot, relativeBelow(cleanRoot, target));
    if (!out) {
      if (asked) co_await settle(std::move(*asked));
      co_return;
    }
    // Collected at once: a file another lane puts into a folder made here
    // may be saved before this one is.
    for (const UniqueFd& grown : out->grownFolders()) unsyncedFolders_.add(grown.get());
    const RemoteCloudFile& entry = *action.remote;
    // Recorded under the clean path, whichever spelling came down.
    const QString& path = action.cloudPath;
    report(FerrolynSyncProgress::Phase::Downloading, path);
    // The folder is synced once for all its files, before the save that
    // records them (syncFolders).
    out->leaveFolderSync();
    askAhead();
    QUrl source;
    if (asked) {
      source = co_await std::move(*asked);
    } else {
      source = co_await store_.cloud_->prepareDownload(entry.id(), stop_);
    }
    co_await store_.cloud_->fetchFrom(source, *out, transferProgress(FerrolynSyncProgress::Phase::Downloading, path),
                                      stop_);
    // One transfer at a time keeps the plan's order of records.
    if (store_.transfers_ == 1) {
      co_await place(action, *out);
      co_return;
    }
    co_await placeBeside(action, std::move(*out));
  }

  // The source of a download that a lane asked for ahead, if any. From
  // here on no lane asks for it again.
  std::optional<Task<QUrl>> takeAsked(const SyncAction& action) {
    const std::size_t step = &action - firstAction_;
    askedUpTo_ = std::max(askedUpTo_, step + 1);
    const auto found = asked_.find(step);
    if (found == asked_.end()) return std::nullopt;
    return std::move(asked_.extract(found).mapped());
  }

  // Asks the service for the source of the plan's next download that no
  // lane has begun, while this one's bytes come: its round trip is then off
  // the lanes' way. With one transfer the plan's order of requests stays.
  void askAhead() {
    if (store_.transfers_ <= 1) return;
    const std::vector<SyncAction>& actions = plan_.actions;
    while (askedUpTo_ < actions.size() && actions[askedUpTo_].kind != SyncAction::Kind::Download) ++askedUpTo_;
    if (askedUpTo_ == actions.size()) return;
    Task<QUrl> ask = store_.cloud_->prepareDownload(actions[askedUpTo_].remote->id(), stop_);
    ask.start();
    asked_.emplace(askedUpTo_++, std::move(ask));
  }

  // Awaits a source nobody needs any more; its failure is nobody's either.
  static Task<void> settle(Task<QUrl> asked) {
    try {
      co_await std::move(asked);
    } catch (...) {
    }
  }

  // Awaits the sources asked for ahead that no step took (the run ended
  // first), so that none is left running.
  Task<void> finishAsking() {
    while (!asked_.empty()) co_await settle(std::move(asked_.extract(asked_.begin()).mapped()));
  }

  // Puts a fetched file under its name and records it.
  Task<void> place(const SyncAction& action, AnchoredWrite& file) {
    const QString& path = action.cloudPath;
    co_await store_.cloud_->placeFile(file);
    unsyncedFolders_.add(file.folder());
    recordCloudVersion(path, *action.remote, action.target, fileStatus(file.written()), nullptr);
    // The digest of exactly the bytes that went into the file, taken as they
    // were written; the recorded signature is that of the same file.
    setState(store_.localHashState_, path, file.sha1());
    ++result_.downloaded;
    Q_EMIT store_.fileTransferred(FerrolynSyncProgress::Phase::Downloading, path);
  }

  // Once all bytes are in, the sync to disk and the rename need no
  // connection: the lane goes on with its next transfer meanwhile. At most
  // as many placements as transfers are in hand; the oldest is awaited first.
  Task<void> placeBeside(const SyncAction& action, AnchoredWrite file) {
    if (placingFailure_) std::rethrow_exception(placingFailure_);
    while (std::cmp_greater_equal(placing_.size(), store_.transfers_)) {
      Task<void> oldest = std::move(placing_.front());
      placing_.pop_front();
      co_await std::move(oldest);
    }
    placing_.push_back(placeApart(action, std::move(file)));
    placing_.back().start();
  }

  // A placement's failure is its own file's, as a step's would be; one
  // that ends the run lets no further step begin.
  Task<void> placeApart(const SyncAction& action, AnchoredWrite file) {
    std::exception_ptr failure;
    try {
      co_await place(action, file);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (!endsSyncRun(failure)) {
      skip(action, action.cloudPath, syncErrorText(failure));
    } else if (!placingFailure_) {
      placingFailure_ = failure;
    }
  }

  // Awaits every placement in hand; raises the first that ended the run.
  Task<void> finishPlacing() {
    while (!placing_.empty()) {
      Task<void> oldest = std::move(placing_.front());
      placing_.pop_front();
      co_await std::move(oldest);
    }
    if (placingFailure_) std::rethrow_exception(placingFailure_);
  }

  // Both sides hold a version. The cloud's comes down to a hidden file beside
  // the local one first; only with both in hand is anything replaced, and
  // never a local file that changed since the scan. Different content keeps
  // both: the cloud's as a conflict copy, the local one goes up over it.
  Task<void> reconcile(const SyncAction& action, const QString& cleanRoot) {
    const FerrolynFile& local = action.file;
    const RemoteCloudFile& entry = *action.remote;
    const QString relative = relativeBelow(cleanRoot, local.localPath());
    const QString folder = relative.left(relative.lastIndexOf(u'/') + 1);
    std::optional<AnchoredWrite> fetched = AnchoredWrite::open(cleanRoot, folder + hiddenNameFor(local.name()));
    if (!fetched) throw FerrolynSyncException(kFolderNotSafe.arg(local.localPath()));
    FetchedVersion version(*fetched);
    report(FerrolynSyncProgress::Phase::Downloading, action.cloudPath);
    co_await store_.cloud_->downloadFile(
        entry.id(), *fetched, transferProgress(FerrolynSyncProgress::Phase::Downloading, action.cloudPath), stop_);
    version.arrived();
    const QString cloudDigest = fetched->sha1();

    if (action.kind == SyncAction::Kind::UpdateFromCloud && stillAsScanned(action)) {
      fetched->replace(local.name());
      version.placed();
      recordCloudVersion(action.cloudPath, entry, local.localPath(), fileStatus(fetched->written()), action.previous);
      setState(store_.localHashState_, action.cloudPath, cloudDigest);
      ++result_.downloaded;
      ++result_.updatedFromCloud;
      Q_EMIT store_.fileTransferred(FerrolynSyncProgress::Phase::Downloading, action.cloudPath);
      co_return;
    }

    const QString localDigest = co_await _contentHash(openScanned(action), stop_);
    if (localDigest == cloudDigest) {
      if (stillAsScanned(action)) recordInStep(action, entry, localDigest);
      co_return;
    }
    const ConflictCopy copy = co_await placeConflictCopy(*fetched, cleanRoot, folder, local.name(), entry, cloudDigest);
    if (copy.placedNow) version.placed();
    result_.conflicts.append({action.cloudPath, copy.name});
    co_await upload(action);
    // A copy left by an earlier try is an ordinary local file by now.
    if (copy.placedNow) co_await uploadConflictCopy(action, *fetched);
  }

  // Whether the local file is still the file the scan saw, with its signature.
  bool stillAsScanned(const SyncAction& action) const {
    try {
      return signatureOf(fileStatus(openScanned(action).status())) == action.signature;
    } catch (const LocalFileChanged&) {
      return false;
    }
  }

  struct ConflictCopy {
    QString name;
    bool placedNow = false;
  };

  // Gives the fetched cloud version the first free conflict copy name. A
  // copy of the same content from an earlier try is used as it is.
  Task<ConflictCopy> placeConflictCopy(AnchoredWrite& fetched, const QString& cleanRoot, const QString& folder,
                                       const QString& name, const RemoteCloudFile& entry, const QString& digest) {
    const DateTime time = entry.updatedAt ? entry.updatedAt->toLocal() : DateTime::now();
    for (int attempt = 1; attempt <= kConflictCopyAttempts; ++attempt) {
      const QString copy = conflictCopyName(name, time, attempt);
      if (fetched.moveTo(copy)) co_return ConflictCopy{copy, true};
      if (co_await holds(cleanRoot, folder + copy, digest)) co_return ConflictCopy{copy, false};
    }
    throw FerrolynSyncException(
        QStringLiteral("Für die Konfliktkopie von %1 ist kein Name frei.").arg(cleanRoot + u'/' + folder + name));
  }

  // Whether `relative` is a regular file with content `digest`.
  Task<bool> holds(const QString& cleanRoot, const QString& relative, const QString& digest) {
    std::optional<ReadableFile> file;
    try {
      file.emplace(ReadableFile::openBelow(cleanRoot, relative, std::nullopt));
    } catch (const LocalFileChanged&) {
      co_return false;
    }
    co_return co_await _contentHash(*file, stop_) == digest;
  }

  // A copy placed by this run goes up in the same run, so that the other
  // devices get both versions with their next run. When the cloud already
  // lists something at its path, the next run compares the two instead.
  Task<void> uploadConflictCopy(const SyncAction& conflict, const AnchoredWrite& copy) {
    const QString localPath = copy.targetPath();
    const QString name = localPath.section(u'/', -1);
    const qsizetype slash = conflict.cloudPath.lastIndexOf(u'/');
    const QString cloudPath = slash < 0 ? name : conflict.cloudPath.left(slash + 1) + name;
    if (remote_->withPath(cloudPath)) co_return;
    const FileStatus status = fileStatus(copy.written());
    FerrolynFile::Fields fields;
    fields.id = _stableId(cloudPath);
    fields.name = name;
    fields.relativePath = cloudPath;
    fields.localPath = localPath;
    fields.sizeBytes = status.sizeBytes;
    fields.modifiedAt = status.modifiedAt;
    fields.mimeType = conflict.file.mimeType();
    SyncAction action;
    action.kind = SyncAction::Kind::UploadNew;
    action.cloudPath = cloudPath;
    action.file = FerrolynFile(std::move(fields));
    action.signature = signatureOf(status);
    action.root = conflict.root;
    action.identity = FileIdentity::of(copy.written());
    keptByRun_.insert(cloudPath);
    std::exception_ptr failure;
    try {
      co_await upload(action);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    if (endsSyncRun(failure)) std::rethrow_exception(failure);
    skip(conflict, cloudPath, syncErrorText(failure));
  }

  // The local file holds the cloud entry's content: recorded as in step.
  void recordInStep(const SyncAction& action, const RemoteCloudFile& entry, const QString& digest) {
    FerrolynFile::Fields fields = action.file.fields();
    fields.cloudFileId = entry.id().trimmed();
    fields.cloudSizeBytes = entry.size;
    fields.cloudUpdatedAt = entry.updatedAt;
    fields.isOnlineOnly = false;
    put(FerrolynFile(std::move(fields)), action.previous);
    setState(store_.localState_, action.cloudPath, action.signature);
    setState(store_.localHashState_, action.cloudPath, digest);
  }

  // Records `entry` as the version now at `target` under the cloud path
  // `path`, with its signature; `previous` as for put().
  void recordCloudVersion(const QString& path, const RemoteCloudFile& entry, const QString& target,
                          const FileStatus& status, const FerrolynFile* previous) {
    FerrolynFile::Fields fields;
    fields.id = _stableId(path);
    fields.name = target.section(u'/', -1);
    fields.relativePath = path;
    fields.localPath = target;
    fields.sizeBytes = status.sizeBytes;
    fields.modifiedAt = status.modifiedAt;
    fields.mimeType = store_._mimeTypeFor(target);
    if (!fields.mimeType) fields.mimeType = entry.mimeType ? entry.mimeType : kOctetStream;
    fields.cloudFileId = entry.id();
    fields.cloudSizeBytes = entry.size;
    fields.cloudUpdatedAt = entry.updatedAt;
    fields.isOnlineOnly = false;
    put(FerrolynFile(std::move(fields)), previous);
    setState(store_.localState_, path, signatureOf(status));
  }

  // After each finished file: saves what completed so far once enough
  // files or time have passed since the last save. Records stand only for
  // completed transfers, so a saved index never claims what the cloud lacks.
  // A save in hand takes what other lanes complete meanwhile at the next one.
  Task<void> checkpoint() {
    const CheckpointPolicy& policy = store_.checkpointPolicy_;
    const auto now = std::chrono::steady_clock::now();
    if (++finishedSinceSave_ < policy.files && now - lastSave_ < policy.interval) co_return;
    if (saving_) co_return;
    finishedSinceSave_ = 0;
    lastSave_ = now;
    saving_ = true;
    std::exception_ptr failure;
    try {
      co_await saveChanges();
    } catch (...) {
      failure = std::current_exception();
    }
    saving_ = false;
    if (failure) std::rethrow_exception(failure);
  }

  // The save takes its snapshot before its first suspension: what lanes
  // record while it is written marks the index unsaved again.
  Task<void> saveChanges() {
    co_await syncFolders();
    if (!store_.unsavedChanges_) co_return;
    store_.unsavedChanges_ = false;
    std::exception_ptr failure;
    try {
      co_await store_.save();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    store_.unsavedChanges_ = true;
    std::rethrow_exception(failure);
  }

  // Syncs every folder a download put a file into, on a worker, until none
  // is left: the save that follows at once then never records a file whose
  // name a power loss could take away. Folders that other lanes add while a
  // batch is synced make another batch.
  Task<void> syncFolders() {
    while (!unsyncedFolders_.empty()) {
      auto syncing = onWorker([folders = unsyncedFolders_.take(), sync = store_.folderSync_] {
        for (const UniqueFd& folder : folders) sync(folder.get());
      });
      co_await syncing;
    }
  }

  // Puts the record into the index; `previous` is the record this run
  // started with for its path, if any.
  void put(FerrolynFile record, const FerrolynFile* previous) {
    if (!previous || !(*previous == record)) store_.unsavedChanges_ = true;
    store_._upsert(std::move(record));
  }

  void setState(IndexStateMap& state, const QString& path, const QString& value) {
    if (state.set(path, value)) store_.unsavedChanges_ = true;
  }


  void prune(const QSet<QString>& paths) {
    store_._removeFiles(paths);
    store_.unsavedChanges_ = true;
  }

  // Lanes move bytes of several files at once: each report names its own.
  HttpProgress transferProgress(FerrolynSyncProgress::Phase phase, const QString& cloudPath) {
    return [this, phase, cloudPath](qint64 done, qint64 total) {
      progress_.phase = phase;
      progress_.cloudPath = cloudPath;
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
  std::stop_token stop_;
  std::unique_ptr<RemoteIndex> remote_;
  UnsyncedFolders unsyncedFolders_;
  // Downloads being put in place beside the lanes, oldest first.
  std::deque<Task<void>> placing_;
  std::exception_ptr placingFailure_;
  // Download sources asked for ahead, by step; steps below askedUpTo_ were
  // begun or asked for.
  std::map<std::size_t, Task<QUrl>> asked_;
  std::size_t askedUpTo_ = 0;
  QList<FerrolynFile> index_;
  QList<RootScan> scans_;
  SyncPlan plan_;
  FerrolynSyncResult result_;
  FerrolynSyncProgress progress_;
  // Cloud paths this run recorded that the plan did not know of.
  QSet<QString> keptByRun_;
  int finishedSinceSave_ = 0;
  bool saving_ = false;
  // Cloud paths of the Forget steps carried out: dropped once every step ended.
  QSet<QString> forgotten_;
  const SyncAction* firstAction_ = nullptr;
  // By the index of the step that left them out.
  std::vector<std::pair<std::ptrdiff_t, FerrolynSkippedFile>> skipped_;
  std::chrono::steady_clock::time_point lastSave_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point turnStarted_ = std::chrono::steady_clock::now();
};

Task<FerrolynSyncResult> FerrolynFileStore::synchronizeDirectories(QList<FerrolynSyncRoot> roots,
                                                                  std::stop_token stop) {
  if (!cloud_) throw std::logic_error("a file store without a cloud service cannot synchronise");
  SyncRun run(*this, std::move(stop));
  std::optional<FerrolynSyncResult> result;
  std::exception_ptr failure;
  try {
    result = co_await run.run(std::move(roots));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await run.release();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}
