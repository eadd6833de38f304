#pragma once

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <QTimer>
#include <QString>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/date_time.h"
#include "core/observable.h"
#include "core/task.h"
#include "models/ferrolyn_activity.h"
#include "models/ferrolyn_subscription.h"
#include "models/ferrolyn_sync_folder.h"
#include "models/ferrolyn_sync_progress.h"
#include "models/ferrolyn_sync_result.h"
#include "platform/folder_watch.h"
#include "services/folder_access.h"
#include "services/transfer_rate.h"

class FerrolynCloudApiService;
class FerrolynFileStore;
class FolderAccess;
class PreferencesStore;

// A running periodic timer; destroying it stops it.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
};

// Starts a periodic timer calling `tick` every `period`. Tests pass their own.
using PeriodicTimerFactory =
    std::function<std::unique_ptr<PeriodicTimer>(std::chrono::milliseconds period, std::function<void()> tick)>;

// The event loop's own timer.
std::unique_ptr<PeriodicTimer> startQtPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick);

// Starts a watch of local changes. Tests pass their own; an empty factory
// leaves changes to the timer.
using FolderWatchFactory = std::function<std::unique_ptr<FolderWatch>()>;

// A watch with the system's budget that goes by the scan's name rules.
std::unique_ptr<FolderWatch> startFolderWatch();

// The sync controller: the configured folders and their access through the
// host, when runs happen, and the status, usage and error text the sync
// screen shows. Never fails towards views: failures end in `errorMessage`.
class FerrolynDesktopSyncService : public Observable {
  Q_OBJECT
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(bool isSyncing READ isSyncing NOTIFY changed)
  Q_PROPERTY(bool isConfigured READ isConfigured NOTIFY changed)
  Q_PROPERTY(bool syncEnabled READ syncEnabled NOTIFY changed)
  Q_PROPERTY(bool usageLoaded READ usageLoaded NOTIFY changed)
  Q_PROPERTY(qint64 usedBytes READ usedBytes NOTIFY changed)
  Q_PROPERTY(qint64 storageBytes READ storageBytes NOTIFY changed)
  Q_PROPERTY(qint64 cloudFileCount READ cloudFileCount NOTIFY changed)
  Q_PROPERTY(int lastLocalFiles READ lastLocalFiles NOTIFY changed)
  Q_PROPERTY(int lastUploaded READ lastUploaded NOTIFY changed)
  Q_PROPERTY(int lastDownloaded READ lastDownloaded NOTIFY changed)
  Q_PROPERTY(int lastCloudFiles READ lastCloudFiles NOTIFY changed)
  // Invalid when there was no run yet.
  Q_PROPERTY(QDateTime lastSyncAt READ lastSyncAtValue NOTIFY changed)
  // Empty text when there is no error.
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
  // Maps with "path", "cloudPrefix", "displayName".
  Q_PROPERTY(QVariantList folders READ folderMaps NOTIFY changed)
  // Names the folders whose changes only the timer finds; empty when none.
  Q_PROPERTY(QString watchLimitNotice READ watchLimitNotice NOTIFY changed)
  Q_PROPERTY(int progressFilesDone READ progressFilesDone NOTIFY progressChanged)
  Q_PROPERTY(int progressFilesToCheck READ progressFilesToCheck NOTIFY progressChanged)
  Q_PROPERTY(QString progressCloudPath READ progressCloudPath NOTIFY progressChanged)
  Q_PROPERTY(qint64 progressBytesDone READ progressBytesDone NOTIFY progressChanged)
  Q_PROPERTY(qint64 progressBytesTotal READ progressBytesTotal NOTIFY progressChanged)
  Q_PROPERTY(qint64 progressBytesPerSecond READ progressBytesPerSecond NOTIFY progressChanged)
  Q_PROPERTY(qint64 progressSecondsRemaining READ progressSecondsRemaining NOTIFY progressChanged)

 public:
  static constexpr std::chrono::milliseconds kSyncPeriod = std::chrono::seconds(120);
  // How long local changes must have stopped before a run starts.
  static constexpr std::chrono::milliseconds kSettleTime = std::chrono::seconds(3);

  using Clock = std::function<DateTime()>;
  using SignedIn = std::function<bool()>;
  using HomePath = std::function<std::optional<QString>()>;

  FerrolynDesktopSyncService(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<FerrolynFileStore> fileStore,
                             std::shared_ptr<FerrolynCloudApiService> cloud, SignedIn signedIn,
                             std::shared_ptr<FolderAccess> folderAccess, PeriodicTimerFactory timerFactory = &startQtPeriodicTimer, Clock clock = &DateTime::now,
                             HomePath homePath = &environmentHomePath, FolderWatchFactory watchFactory = &startFolderWatch,
                             std::chrono::milliseconds settleTime = kSettleTime, QObject* parent = nullptr);
  ~FerrolynDesktopSyncService() override;

  // $HOME, or nothing when it is not set.
  static std::optional<QString> environmentHomePath();

  // A copy: later changes of the list do not show in it.
  QList<FerrolynSyncFolder> folders() const { return folders_; }
  bool syncEnabled() const { return syncEnabled_; }
  bool initialized() const { return initialized_; }
  bool isSyncing() const { return isSyncing_; }
  // A call of syncNow has not ended yet (preparing or running).
  bool syncNowActive() const { return syncNowActive_; }
  bool usageLoaded() const { return usageLoaded_; }
  const FerrolynUsage& usage() const { return usage_; }
  const FerrolynSyncResult& lastResult() const { return lastResult_; }
  const std::optional<DateTime>& lastSyncAt() const { return lastSyncAt_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  bool hasTimer() const { return timer_ != nullptr; }
  // Whether local changes are watched (alongside the timer).
  bool isWatching() const { return watch_ != nullptr; }
  // The configured folders that are too large to watch, as this or another
  // process on the same data last found.
  QStringList unwatchedFolders() const;
  QString watchLimitNotice() const;
  const FerrolynSyncProgress& progress() const { return progress_; }
  // The last file events of all runs, newest first, as stored.
  const QList<FerrolynActivity>& activity() const { return activity_; }
  bool isConfigured() const { return !folders_.isEmpty(); }
  QString statusLabel() const;

  Task<void> initialize();
  // Starts syncing for good: on the timer and, from now on whenever the
  // timer runs, on local changes. A one-off command never calls it.
  Task<void> startForAuthenticatedUser();
  Task<void> syncNow();
  // Ends the active run at its next await, if there is one: what completed
  // is saved, the transfer in hand is abandoned, and the status reads
  // "Angehalten" instead of an error.
  void requestStop();
  // No more runs from the timer; the active run, if any, is stopped and has
  // ended when this returns. For sign-out and the end of the program.
  Task<void> stopSyncing();
  // Whether the last run ended because it was asked to stop.
  bool lastRunStopped() const { return lastRunStopped_; }
  // Whether the last call of syncNow ran the engine through and read the
  // usage: a run that may have left files out, but did not fail.
  bool lastRunCompleted() const { return lastRunCompleted_; }
  Task<void> refreshUsage(bool clearError = true);
  // Stops syncing, then pauses it and gives up the folders' access.
  Task<void> pauseForSignOut();
  Task<void> chooseFolder();
  Task<void> createDefaultFolder();
  // Adds the folder at `path` as it is, without a chooser; creates it when
  // missing. For callers that were given the path.
  Task<void> addFolder(QString path);
  Task<void> unlinkFolder(std::optional<QString> path = std::nullopt);
  Task<void> openFolder(QString path);

  // The steps below are public so that their tests can drive them; views
  // never call them.
  static QList<FerrolynSyncFolder> _decodeFolders(const std::optional<QString>& text);
  Task<void> _saveFolders(PreferencesStore* preferences);
  Task<QList<FerrolynSyncFolder>> _prepareConfiguredFolderAccesses();
  Task<std::optional<FerrolynSyncFolder>> _prepareFolderAccess(FerrolynSyncFolder folder);
  static Task<bool> _canReadDirectory(QString path);
  static bool _samePath(const QString& a, const QString& b);
  Task<void> _stopFolderAccess(QString path);
  void _startTimer();
  static QString _friendlySyncError(std::exception_ptr error);
  Task<std::optional<_SelectedFerrolynFolder>> _chooseDirectory(std::optional<QString> initialDirectory);
  std::optional<QString> _homePath() const { return homePath_(); }
  // Why `path` cannot join the configured folders (it lies in one, contains
  // one or is one through a link), or nothing when it can.
  std::optional<QString> _overlappingFolderMessage(const QString& path) const;
  Task<void> _activateFolder(QString path, std::optional<QString> bookmark);
  QString _uniqueCloudPrefixForPath(const QString& path) const;
  static QString _cloudSafeFolderName(const QString& name);
  // Trailing separators, "." and ".." resolved, doubled separators collapsed.
  static QString _normalizePath(const QString& path);

 Q_SIGNALS:
  void progressChanged();
  // A call of syncNow has ended (syncNowActive is false again).
  void syncNowEnded();

 private:
  bool signedIn() const { return signedIn_(); }
  // True when someone is signed in; otherwise shows the request to sign in.
  bool requireSignIn();
  // Whose index a run works on: the identity provider's user, else the
  // account of the stored service session; none when neither says.
  Task<std::optional<QString>> signedInAccount();
  // Reads the folder list and the sync switch from the preferences.
  Task<void> readFolderSettings();
  // Takes the stored last run, of this program or another on the same data,
  // as this process's own until it runs itself.
  Task<void> readLastRun();
  Task<void> recordLastRun();
  // Puts this run's file events in front of the stored list and stores it.
  // `finished`: what the run left out and the conflicts it kept, when the
  // engine got to its end.
  Task<void> recordActivity(FerrolynSyncResult finished);
  // When another process has changed the preferences since this one last
  // read them: reads the sign-in state, the index, the folder list and the
  // switch again. Whether it did.
  Task<bool> reloadIfChangedElsewhere();
  void setProgress(const FerrolynSyncProgress& progress);
  void cancelTimer();
  // Watches the configured folders, starting the watch when there is none.
  void watchFolders();
  // A local change: a run follows once changes have settled.
  void localChangeSeen();
  void changesSettled();
  // After each run: roots lost meanwhile are watched again, and a change
  // seen during the run starts one more.
  void afterRun();
  // Takes the watch's folders over the limit as this process's, and stores
  // them for the other programs on the same data.
  void noteUnwatched();
  Task<void> storeUnwatched(QStringList paths);

  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  QDateTime lastSyncAtValue() const;
  QVariantList folderMaps() const;
  qint64 usedBytes() const { return usage_.usedBytes; }
  qint64 storageBytes() const { return usage_.storageBytes; }
  qint64 cloudFileCount() const { return usage_.fileCount; }
  int lastLocalFiles() const { return lastResult_.localFiles; }
  int lastUploaded() const { return lastResult_.uploaded; }
  int lastDownloaded() const { return lastResult_.downloaded; }
  int lastCloudFiles() const { return lastResult_.cloudFiles; }
  int progressFilesDone() const { return progress_.filesDone; }
  int progressFilesToCheck() const { return progress_.filesToCheck; }
  QString progressCloudPath() const { return progress_.cloudPath; }
  qint64 progressBytesDone() const { return progress_.bytesDone; }
  qint64 progressBytesTotal() const { return progress_.bytesTotal; }
  qint64 progressBytesPerSecond() const { return progress_.bytesPerSecond; }
  qint64 progressSecondsRemaining() const { return progress_.secondsRemaining; }

  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<FerrolynFileStore> fileStore_;
  std::shared_ptr<FerrolynCloudApiService> cloud_;
  SignedIn signedIn_;
  std::shared_ptr<FolderAccess> folderAccess_;
  PeriodicTimerFactory timerFactory_;
  Clock clock_;
  HomePath homePath_;
  FolderWatchFactory watchFactory_;

  QList<FerrolynSyncFolder> folders_;
  // The folders as this process last read or wrote the list: a stored
  // folder outside it was added by another process.
  QList<FerrolynSyncFolder> knownFolders_;
  std::optional<std::int64_t> seenDataVersion_;
  bool syncEnabled_ = false;
  bool initialized_ = false;
  bool isSyncing_ = false;
  bool syncNowActive_ = false;
  bool lastRunStopped_ = false;
  bool lastRunCompleted_ = false;
  // Stops the active call of syncNow; a fresh one for each call.
  std::stop_source runStop_;
  bool usageLoaded_ = false;
  FerrolynUsage usage_;
  FerrolynSyncResult lastResult_;
  std::optional<DateTime> lastSyncAt_;
  std::optional<QString> errorMessage_;
  // The last run shown is the stored one; no run of this process has ended.
  bool showsRecordedRun_ = false;
  std::unique_ptr<PeriodicTimer> timer_;
  // Lives as long as the timer.
  std::unique_ptr<FolderWatch> watch_;
  QTimer settleTimer_;
  // A change settled while a run was going on.
  bool runAgain_ = false;
  // Set by startForAuthenticatedUser: a one-off command watches nothing.
  bool watchesLocalChanges_ = false;
  QStringList unwatchedFolders_;
  FerrolynSyncProgress progress_;
  TransferRate transferRate_;
  QList<FerrolynActivity> activity_;
  // The files the running run moved so far, oldest first.
  QList<FerrolynActivity> runActivity_;
};
