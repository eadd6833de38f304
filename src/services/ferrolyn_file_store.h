#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QMimeDatabase>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <unistd.h>

#include "core/date_time.h"
#include "core/errors.h"
#include "core/observable.h"
#include "core/task.h"
#include "models/ferrolyn_file.h"
#include "models/ferrolyn_sync_progress.h"
#include "models/ferrolyn_sync_result.h"
#include "platform/anchored_path.h"
#include "platform/preferences_store.h"
#include "services/index_state_map.h"
#include "services/remote_cloud_file.h"
#include "services/sync_scan.h"

class FerrolynCloudApiService;

// A run that cannot begin, with a German text for the user.
class FerrolynSyncException : public FerrolynException {
 public:
  using FerrolynException::FerrolynException;
};

// The sync engine's memory: the file index, the local signatures and the
// content digests, all keyed by cloud path and kept in the preferences
// store between program starts; plus the local scan and path rules.
class FerrolynFileStore : public Observable {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)

 public:
  // `cloud` serves the runs; a store that only keeps the index needs none.
  explicit FerrolynFileStore(std::shared_ptr<PreferencesStore> preferences,
                             std::shared_ptr<FerrolynCloudApiService> cloud = nullptr, QObject* parent = nullptr);

  // The index, sorted by relativePath (UTF-16 code units) from the first
  // _upsert on; a freshly loaded list keeps its stored order until then.
  const QList<FerrolynFile>& files() const;
  // Cloud path to local signature.
  const IndexStateMap& localState() const { return localState_; }
  // Cloud path to content digest.
  const IndexStateMap& localHashState() const { return localHashState_; }
  bool loaded() const { return loaded_; }

  // Reads the three stored collections the first time only, then notifies.
  Task<void> load();
  // Writes files, local state and hash state in one transaction.
  Task<void> save();
  // Forgets the collections and reads them from the preferences again, for
  // when another process has saved its own.
  Task<void> reload();

  // Binds the index to the identity provider's user id `account`. The index
  // of the account it belonged to is set aside under keys of that account
  // (never deleted) and `account`'s own earlier index, if any, comes back;
  // an account never seen starts empty. An index bound to nobody yet (kept
  // before accounts were told apart) goes to the first account.
  Task<void> useAccount(QString account);

  // A run saves what it has done after this many finished files or this
  // much time since its start or its last save, whichever comes first, so
  // that a killed run loses little.
  struct CheckpointPolicy {
    int files = 1000;
    std::chrono::milliseconds interval = std::chrono::seconds(30);
  };
  void setCheckpointPolicy(CheckpointPolicy policy) { checkpointPolicy_ = policy; }

  // Makes the new names in one open folder durable; a run calls it on a
  // worker thread for every folder a download went into, before the save
  // that records those files. fsync(2) unless set otherwise.
  using FolderSync = std::function<void(int folder)>;
  void setFolderSync(FolderSync sync) { folderSync_ = std::move(sync); }

  // How many transfers a run carries out at once; 1 keeps the plan's order.
  static constexpr int kDefaultTransfers = 4;
  static constexpr int kMostTransfers = 16;
  void setTransfers(int transfers) { transfers_ = std::clamp(transfers, 1, kMostTransfers); }
  // The default, or FERROLYN_SYNC_TRANSFERS (a whole number from 1 to 16)
  // where set. Other values are ignored.
  static int transfersFromEnvironment();

  // One run over the roots: uploads local files that are new or really
  // changed, downloads cloud files that have no local copy, and never
  // deletes, moves or overwrites a file it did not write itself. A
  // triggered `stop` ends the run at its next await: the transfers in hand
  // are abandoned whole, what completed is saved, and the run raises Stopped.
  Task<FerrolynSyncResult> synchronizeDirectories(QList<FerrolynSyncRoot> roots, std::stop_token stop = {});

  // The operations below belong to the sync run. They are public so that
  // the run's tests and benchmarks can drive them; views never call them.

  // Replaces the first record with the same relativePath, else adds it;
  // the index stays sorted.
  void _upsert(FerrolynFile file);
  // Forgets records and state of the cloud paths in `paths`.
  void _removeFiles(const QSet<QString>& paths);

  // Every non-empty, non-hidden, non-temporary regular file below the root,
  // without following symbolic links, sorted by cloud path. A root that
  // cannot be listed fails with the system's error text; a folder below it
  // that cannot be listed, and a name that is not UTF-8, is left out.
  Task<QList<FerrolynFile>> _scanLocalFiles(QString rootPath, QString cloudPrefix);
  // The same scan with what it left out and why. The walk runs on a worker
  // thread; a triggered `stop` ends it with Stopped.
  Task<LocalScan> _scanLocalTree(QString rootPath, QString cloudPrefix, std::stop_token stop = {});
  // SHA-1 of the open file's content from its start, streamed, as 40
  // lowercase hex digits, read on a worker thread. The file must outlive
  // the task. Raises Stopped when `stop` is triggered before the end.
  static Task<QString> _contentHash(const ReadableFile& file, std::stop_token stop = {});

  static QString _cleanCloudPrefix(const QString& prefix);
  static QString _joinCloudPath(const QString& prefix, const QString& relativePath);
  static QString _relativePath(const QString& rootPath, const QString& filePath);
  static QString _stableId(const QString& cloudPath);
  static QStringList _safeRelativeParts(const QString& path);
  // Size and modification time as "<bytes>:<milliseconds since the epoch>".
  static QString _localSignature(std::int64_t sizeBytes, const DateTime& modifiedAt);
  // The MIME type for the extension of `path`, if the platform knows one.
  std::optional<QString> _mimeTypeFor(const QString& path) const;

  // The cloud file list as entries, without those lacking an id or a path.
  Task<QList<RemoteCloudFile>> _loadRemoteIndex(std::stop_token stop = {});
  // Whether `candidate` replaces `existing` as the entry of their path.
  static bool _preferRemote(const RemoteCloudFile& existing, const RemoteCloudFile& candidate);
  // Whether the cloud path belongs to the root with the cleaned prefix;
  // `prefixes` holds the non-empty cleaned prefixes of all roots of the run.
  static bool _remoteBelongsToRoot(const QString& cloudPath, const QString& rootPrefix, const QSet<QString>& prefixes);
  static QString _localRelativePathForRoot(const QString& cloudPath, const QString& rootPrefix);
  // Where below the root a cloud file's copy goes; none when its path
  // names nothing below the root.
  static std::optional<QString> _localTargetForRoot(const QString& cloudPath, const QString& rootPrefix,
                                                    const QString& rootPath);

 Q_SIGNALS:
  void syncProgress(const FerrolynSyncProgress& progress);
  // A file went up (`direction` Uploading) or came down (Downloading) completely.
  void fileTransferred(FerrolynSyncProgress::Phase direction, const QString& cloudPath);

 private:
  class SyncRun;

  void mergeAddedFiles() const;
  void replaceFiles(QList<FerrolynFile> files);

  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<FerrolynCloudApiService> cloud_;
  // files_ is sorted whenever filesSorted_ is set. Records of paths that are
  // new to it wait in addedFiles_ until the list is next read, so that a run
  // of puts costs O(log n) each instead of a re-sort per record.
  mutable QList<FerrolynFile> files_;
  mutable std::map<QString, FerrolynFile> addedFiles_;
  bool filesSorted_ = true;
  IndexStateMap localState_;
  IndexStateMap localHashState_;
  bool loaded_ = false;
  // Whether the collections may differ from what the preferences hold; the
  // sync run keeps it and skips a save that would write the same again.
  bool unsavedChanges_ = true;
  CheckpointPolicy checkpointPolicy_;
  int transfers_ = kDefaultTransfers;
  FolderSync folderSync_ = [](int folder) { ::fsync(folder); };

  QMimeDatabase mimeDatabase_;
  mutable QHash<QString, std::optional<QString>> mimeTypeByExtension_;
};
