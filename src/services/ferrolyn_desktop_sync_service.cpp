/*
 * Keeps a list of local folders in step with the cloud and decides when a sync run happens. A
 * periodic timer, a folder watch with a settling delay and direct calls all end in syncNow, which
 * lets one run through at a time, checks access, takes a lock shared with other programs on the
 * same data, rereads what they changed and then hands the folders to the file store. Folder list,
 * on/off switch, last result and activity live in the preferences store and are mirrored in
 * members, so initialize must have read them before anything else relies on them. Coroutines may
 * suspend at each co_await, which is why flags are set before the first one and lists are copied
 * before loops that wait.
 */
#include "services/ferrolyn_desktop_sync_service.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/json.h"
#include "core/awaitables.h"
#include "core/spawn.h"
#include "core/stop.h"
#include "platform/folder_watch.h"
#include "platform/preferences_store.h"
#include "platform/sync_lock.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/activity_log.h"
#include "services/last_sync_record.h"
#include "services/sync_error_text.h"
#include "services/sync_name_rules.h"

namespace {

// This list is what counts. The two legacy keys below are read only when it yields no folder, yet
// each save of the list rewrites them from its first folder.
const QString kFoldersKey = QStringLiteral("ferrolyn_desktop_sync_folders_v1");
const QString kLegacyPathKey = QStringLiteral("ferrolyn_desktop_sync_folder_path_v2");
const QString kLegacyBookmarkKey = QStringLiteral("ferrolyn_desktop_sync_folder_bookmark_v1");
const QString kSyncEnabledKey = QStringLiteral("ferrolyn_desktop_sync_enabled_v2");
// The folders too large to watch, as a JSON list of paths.
const QString kUnwatchedFoldersKey = QStringLiteral("ferrolyn_desktop_unwatched_folders_v1");

const QString kSignInFirst = QStringLiteral("Bitte melde dich zuerst an.");
const QString kSyncingElsewhere = QStringLiteral(
    "Ein anderes Ferrolyn-Programm synchronisiert gerade dieselben Daten. Bitte versuche es gleich noch einmal.");

// Owning the object means the timer runs: it starts in the constructor and ends with the
// destructor, so resetting the pointer is enough to stop the ticks.
class QtPeriodicTimer : public PeriodicTimer {
 public:
  QtPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick) {
    // The connection has no receiver object and lives as long as timer_, so whatever tick captures
    // must outlive this object.
    QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
    timer_.start(period);
  }

 private:
  QTimer timer_;
};

// Whether `inner` lies somewhere below `outer`.
bool liesBelow(const QString& inner, const QString& outer) {
  // The added slash makes the comparison stop at a folder boundary: "/a/bc" does not lie below
  // "/a/b", while "/a/b/c" does. A folder does not lie below itself, and the root "/" gets no
  // second slash.
  const QString prefix = outer.endsWith(u'/') ? outer : outer + u'/';
  return inner.startsWith(prefix);
}

// A folder's path as written and, when it exists, with its links resolved:
// a link must not let one folder be synced twice.
QStringList pathForms(const QString& path) {
  // The cleaned path comes first and is there even for a folder that does not exist.
  // canonicalFilePath is empty in that case, so the list then has one entry.
  QStringList forms{QDir::cleanPath(path)};
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (!canonical.isEmpty() && canonical != forms.first()) forms << canonical;
  return forms;
}

// An absent bookmark stays absent and a blank one becomes an empty string, so the caller can still
// tell the two apart.
std::optional<QString> trimmedBookmark(const std::optional<QString>& bookmark) {
  if (!bookmark) return std::nullopt;
  return bookmark->trimmed();
}

// "/home/a/Docs//" gives "Docs", and a name without a slash comes back whole, because lastIndexOf
// then returns -1 and the cut starts at 0. The root "/" gives an empty name, which
// _cloudSafeFolderName replaces.
QString lastSegment(const QString& path) {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(u'/')) trimmed.chop(1);
  return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

}  // namespace

std::unique_ptr<PeriodicTimer> startQtPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick) {
  return std::make_unique<QtPeriodicTimer>(period, std::move(tick));
}

std::unique_ptr<FolderWatch> startFolderWatch() {
  return std::make_unique<FolderWatch>(FolderWatch::defaultBudget(), &leftOutByName);
}

FerrolynDesktopSyncService::FerrolynDesktopSyncService(
    std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<FerrolynFileStore> fileStore,
    std::shared_ptr<FerrolynCloudApiService> cloud, SignedIn signedIn, std::shared_ptr<FolderAccess> folderAccess,
    PeriodicTimerFactory timerFactory, Clock clock, HomePath homePath, FolderWatchFactory watchFactory,
    std::chrono::milliseconds settleTime, QObject* parent)
    : Observable(parent),
      preferences_(std::move(preferences)),
      fileStore_(std::move(fileStore)),
      cloud_(std::move(cloud)),
      signedIn_(std::move(signedIn)),
      folderAccess_(std::move(folderAccess)),
      timerFactory_(std::move(timerFactory)),
      clock_(std::move(clock)),
      homePath_(std::move(homePath)),
      watchFactory_(std::move(watchFactory)) {
  // Each start() begins the interval anew, so a burst of changes leads to a single changesSettled
  // once the folder has been quiet for settleTime.
  settleTimer_.setSingleShot(true);
  settleTimer_.setInterval(settleTime);
  connect(&settleTimer_, &QTimer::timeout, this, &FerrolynDesktopSyncService::changesSettled);
  // Queued: the ended run's coroutine is gone before the next one starts.
  connect(this, &FerrolynDesktopSyncService::syncNowEnded, this, &FerrolynDesktopSyncService::afterRun,
          Qt::QueuedConnection);
  connect(fileStore_.get(), &FerrolynFileStore::syncProgress, this,
          [this](const FerrolynSyncProgress& progress) { setProgress(progress); });
  // Transfers are only collected here, each with its own time. recordActivity stores them when the
  // run ends.
  connect(fileStore_.get(), &FerrolynFileStore::fileTransferred, this,
          [this](FerrolynSyncProgress::Phase direction, const QString& cloudPath) {
            // Any phase other than Downloading counts as an upload.
            const auto kind = direction == FerrolynSyncProgress::Phase::Downloading ? FerrolynActivity::Kind::Downloaded
                                                                                     : FerrolynActivity::Kind::Uploaded;
            runActivity_.append(FerrolynActivity{clock_(), kind, cloudPath});
          });
}

FerrolynDesktopSyncService::~FerrolynDesktopSyncService() = default;

// A HOME that is set but empty comes back as an empty string, not as none; createDefaultFolder
// turns down both.
std::optional<QString> FerrolynDesktopSyncService::environmentHomePath() {
  if (!qEnvironmentVariableIsSet("HOME")) return std::nullopt;
  return qEnvironmentVariable("HOME");
}

void FerrolynDesktopSyncService::setProgress(const FerrolynSyncProgress& progress) {
  progress_ = progress;
  // The rate is brought up to date before the signal, so a slot that reads both sees values of the
  // same moment.
  transferRate_.update(progress_, TransferRate::Clock::now());
  Q_EMIT progressChanged();
}

// ---- configuration ---------------------------------------------------------

Task<void> FerrolynDesktopSyncService::initialize() {
  if (initialized_) co_return;
  // Set before the first co_await, so a second call made while this one waits does not load
  // everything twice.
  initialized_ = true;
  // Noted before the reads: if another program writes while they are under way, the version
  // differs later and reloadIfChangedElsewhere reads again.
  seenDataVersion_ = preferences_->dataVersion();
  co_await fileStore_->load();
  co_await readFolderSettings();
  co_await readLastRun();
  notifyListeners();
}

Task<void> FerrolynDesktopSyncService::readLastRun() {
  std::optional<LastSyncRecord> record;
  try {
    record = co_await loadLastSyncRecord(*preferences_);
  } catch (...) {
    // A record that cannot be read is no reason to stay unusable.
  }
  try {
    activity_ = co_await loadActivity(*preferences_);
  } catch (...) {
    // The list only informs; a broken one starts over.
  }
  // Without a record the members keep the values they had; the activity list has been taken over
  // by then and does not depend on it.
  if (!record) co_return;
  lastResult_ = record->result;
  lastSyncAt_ = record->at;
  errorMessage_ = record->errorMessage;
  // Marks the error text as one from an earlier process, which keeps refreshUsage from clearing it
  // at startup.
  showsRecordedRun_ = true;
}

Task<void> FerrolynDesktopSyncService::recordLastRun() {
  // From here on the error text belongs to a run of this process, whether or not the save below
  // succeeds, and a later refreshUsage may clear it.
  showsRecordedRun_ = false;
  const LastSyncRecord record{lastResult_, lastSyncAt_, errorMessage_};
  try {
    co_await saveLastSyncRecord(*preferences_, record);
  } catch (...) {
    // The run itself went as reported; only its memory for later starts is lost.
  }
}

Task<void> FerrolynDesktopSyncService::recordActivity(FerrolynSyncResult finished) {
  // Taken over and cleared before the first co_await, so events that arrive later are not mixed
  // into this run's list.
  QList<FerrolynActivity> ran = runActivity_;
  runActivity_.clear();
  // Skipped files and conflicts are known only from the finished result, so they share this one
  // time, after the transfers in the list.
  const DateTime now = clock_();
  for (const FerrolynSkippedFile& skipped : finished.skipped) {
    ran.append(FerrolynActivity{now, FerrolynActivity::Kind::Skipped, skipped.path});
  }
  for (const FerrolynConflict& conflict : finished.conflicts) {
    ran.append(FerrolynActivity{now, FerrolynActivity::Kind::Conflict, conflict.path});
  }
  // A run in which nothing happened leaves the stored list untouched.
  if (ran.isEmpty()) co_return;
  try {
    // Another program on the same data may have added its own since.
    activity_ = co_await loadActivity(*preferences_);
  } catch (...) {
    // Then this run's events go in front of what this process knew.
  }
  activity_ = withNewActivity(activity_, ran);
  // The save works on its own copy, which stays the same even if activity_ is replaced while the
  // save waits.
  const QList<FerrolynActivity> list = activity_;
  try {
    co_await saveActivity(*preferences_, list);
  } catch (...) {
    // Shown in this process, lost for the next.
  }
}

Task<void> FerrolynDesktopSyncService::readFolderSettings() {
  PreferencesStore* store = preferences_.get();
  const std::optional<QString> stored = co_await store->getString(kFoldersKey);
  folders_ = _decodeFolders(stored);
  // The baseline for _saveFolders: it tells a folder that was added elsewhere from one that was
  // removed here.
  knownFolders_ = folders_;
  // Takes over a folder from the legacy keys. This also applies when the list is present but empty
  // or unreadable, so whoever empties the list must remove the legacy keys too, or the folder
  // comes back.
  if (folders_.isEmpty()) {
    const std::optional<QString> legacyPath = co_await store->getString(kLegacyPathKey);
    const QString path = legacyPath.value_or(QString()).trimmed();
    if (!path.isEmpty()) {
      const std::optional<QString> bookmark = co_await store->getString(kLegacyBookmarkKey);
      FerrolynSyncFolder folder;
      folder.path = path;
      folder.bookmark = bookmark;
      folder.addedAt = clock_();
      folders_.append(folder);
      // Writes the folder in the list format, so the next read finds it there and skips this
      // branch.
      co_await _saveFolders(store);
    }
  }
  const std::optional<bool> enabled = co_await store->getBool(kSyncEnabledKey);
  // A switch that was never stored counts as off.
  syncEnabled_ = enabled.value_or(false);
  unwatchedFolders_.clear();
  // The unwatched paths are stored as objects with a "path", which lets the folder decoder read
  // them and drop blank entries.
  for (const FerrolynSyncFolder& folder : _decodeFolders(co_await store->getString(kUnwatchedFoldersKey))) {
    unwatchedFolders_.append(folder.path);
  }
}

Task<bool> FerrolynDesktopSyncService::reloadIfChangedElsewhere() {
  const std::int64_t version = preferences_->dataVersion();
  if (version == seenDataVersion_) co_return false;
  // Never read yet: nothing to read again.
  if (!seenDataVersion_) {
    // The current version becomes the baseline, so only later changes count.
    seenDataVersion_ = version;
    co_return false;
  }
  // Stored before the reloads for the same reason as in initialize: a write that arrives during
  // them is noticed at the next call.
  seenDataVersion_ = version;
  // The sign-in, the file store and the folders are all read again before the result is given,
  // because syncNow decides on signedIn() and syncEnabled_ right after it.
  co_await cloud_->reloadSignIn();
  co_await fileStore_->reload();
  co_await readFolderSettings();
  notifyListeners();
  co_return true;
}

// Never throws. Text that is missing, blank, not JSON or not an array gives an empty list.
// Elements that are not objects and folders with a blank path are passed over one by one, but an
// exception from a single entry empties the whole result.
QList<FerrolynSyncFolder> FerrolynDesktopSyncService::_decodeFolders(const std::optional<QString>& text) {
  if (!text || text->trimmed().isEmpty()) return {};
  try {
    const Json decoded = parseJson(*text);
    if (!decoded.is_array()) return {};
    QList<FerrolynSyncFolder> folders;
    for (const Json& element : decoded) {
      if (!element.is_object()) continue;
      FerrolynSyncFolder folder = FerrolynSyncFolder::fromJson(element);
      if (!folder.path.trimmed().isEmpty()) folders.append(std::move(folder));
    }
    return folders;
  } catch (...) {
    return {};
  }
}

Task<void> FerrolynDesktopSyncService::_saveFolders(PreferencesStore* preferences) {
  // A folder that another process added since this one read the list stays.
  const auto listed = [](const QList<FerrolynSyncFolder>& folders, const FerrolynSyncFolder& folder) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const FerrolynSyncFolder& f) { return _samePath(f.path, folder.path); });
  };
  for (const FerrolynSyncFolder& stored : _decodeFolders(co_await preferences->getString(kFoldersKey))) {
    // Suppose A and B were known, B was removed here and the store now holds A, B and C. B is in
    // knownFolders_ and stays removed, C is in neither list and is appended, so A and C are saved.
    if (!listed(knownFolders_, stored) && !listed(folders_, stored)) folders_.append(stored);
  }
  // The merged list is the new baseline, since it is what the store is about to hold.
  knownFolders_ = folders_;
  Json list = Json::array();
  for (const FerrolynSyncFolder& folder : folders_) list.push_back(folder.toJson());
  const QString text = QString::fromStdString(list.dump());
  co_await preferences->setString(kFoldersKey, text);
  if (!folders_.isEmpty()) {
    const FerrolynSyncFolder first = folders_.first();
    // The legacy keys can hold one folder only, so they follow the first of the list.
    co_await preferences->setString(kLegacyPathKey, first.path);
    const QString bookmark = first.bookmark.value_or(QString()).trimmed();
    if (!bookmark.isEmpty()) {
      co_await preferences->setString(kLegacyBookmarkKey, bookmark);
    } else {
      // A leftover bookmark would belong to another folder than the path stored beside it.
      co_await preferences->remove(kLegacyBookmarkKey);
    }
  } else {
    // Left in place, the legacy path would be taken over again by readFolderSettings as soon as
    // the list is empty.
    co_await preferences->remove(kLegacyPathKey);
    co_await preferences->remove(kLegacyBookmarkKey);
  }
}

// ---- folder access ---------------------------------------------------------

Task<QList<FerrolynSyncFolder>> FerrolynDesktopSyncService::_prepareConfiguredFolderAccesses() {
  // A copy, because _prepareFolderAccess may change folders_ while this loop is waiting.
  const QList<FerrolynSyncFolder> configured = folders_;
  QList<FerrolynSyncFolder> accessible;
  QList<FerrolynSyncFolder> failed;
  for (const FerrolynSyncFolder& folder : configured) {
    std::optional<FerrolynSyncFolder> prepared = co_await _prepareFolderAccess(folder);
    if (prepared) {
      accessible.append(std::move(*prepared));
    } else {
      failed.append(folder);
    }
  }
  // A single refused folder is named, several are only counted. With no failure an earlier error
  // text stays as it is.
  if (failed.size() == 1) {
    errorMessage_ = QStringLiteral("Ferrolyn darf auf „") + failed.first().displayName() +
                    QStringLiteral("“ nicht zugreifen. Bitte wähle diesen Ordner erneut aus.");
    notifyListeners();
  } else if (failed.size() > 1) {
    errorMessage_ = QStringLiteral("Ferrolyn darf auf ") + QString::number(failed.size()) +
                    QStringLiteral(" Sync-Ordner nicht zugreifen. Bitte wähle die betroffenen Ordner erneut aus.");
    notifyListeners();
  }
  // With no folder left to read, the timer and the watch would only start runs that end at once.
  if (accessible.isEmpty()) cancelTimer();
  // The list may be shorter than folders_. Callers that need every folder compare the two sizes.
  co_return accessible;
}

Task<std::optional<FerrolynSyncFolder>> FerrolynDesktopSyncService::_prepareFolderAccess(FerrolynSyncFolder folder) {
  QString testedPath = folder.path.trimmed();
  if (testedPath.isEmpty()) co_return std::nullopt;
  FerrolynSyncFolder current = folder;
  const QString bookmark = folder.bookmark.value_or(QString()).trimmed();
  if (!bookmark.isEmpty()) {
    try {
      const QString resolved = (co_await folderAccess_->startAccess(bookmark)).trimmed();
      // A bookmark can lead to another place than the stored path, for example after the folder
      // moved from /home/a/Docs to /home/a/Papers. The new path is then tested and also written
      // back to the list.
      if (!resolved.isEmpty() && !_samePath(resolved, testedPath)) {
        testedPath = _normalizePath(resolved);
        for (qsizetype i = 0; i < folders_.size(); ++i) {
          if (!_samePath(folders_[i].path, folder.path)) continue;
          folders_[i] = folders_[i].copyWith(testedPath);
          current = folders_[i];
          // The old path is still in knownFolders_ at this point, so the merge in _saveFolders
          // does not bring it back from the store.
          co_await _saveFolders(preferences_.get());
          break;
        }
      }
    } catch (...) {
      // The folder is still tested at the path known so far.
    }
  }
  // Reached with or without a bookmark, and also after a bookmark failed: whether the directory
  // can be read decides alone.
  const bool readable = co_await _canReadDirectory(testedPath);
  if (!readable) co_return std::nullopt;
  co_return current.copyWith(testedPath);
}

Task<bool> FerrolynDesktopSyncService::_canReadDirectory(QString path) {
  std::error_code error;
  const std::filesystem::path directory(path.toStdString());
  if (!std::filesystem::is_directory(directory, error) || error) co_return false;
  // is_directory can succeed for a directory whose content may not be listed, so the listing is
  // really opened.
  std::filesystem::directory_iterator listing(directory, error);
  if (error) co_return false;
  // Stepping on once shows that entries can be read. An end iterator must not be advanced, so an
  // empty directory counts as readable without this step.
  if (listing != std::filesystem::directory_iterator()) listing.increment(error);
  co_return !error;
}

// Compares the text of the cleaned paths, so "/a/b/" and "/a/./b" are the same. Links are not
// resolved here; pathForms does that for the overlap check.
bool FerrolynDesktopSyncService::_samePath(const QString& a, const QString& b) {
  return _normalizePath(a.trimmed()) == _normalizePath(b.trimmed());
}

QString FerrolynDesktopSyncService::_normalizePath(const QString& path) { return QDir::cleanPath(path); }

Task<void> FerrolynDesktopSyncService::_stopFolderAccess(QString path) {
  try {
    co_await folderAccess_->stopAccess(path);
  } catch (...) {
    // Releasing access never fails the caller.
  }
}

// ---- runs ------------------------------------------------------------------

Task<void> FerrolynDesktopSyncService::startForAuthenticatedUser() {
  // watchFolders creates no watch while this is false, so it has to be set before _startTimer is
  // reached.
  watchesLocalChanges_ = true;
  co_await initialize();
  if (!signedIn()) co_return;
  co_await refreshUsage(true);
  if (syncEnabled_ && isConfigured()) {
    const QList<FerrolynSyncFolder> accessible = co_await _prepareConfiguredFolderAccesses();
    // Automatic runs start only if every configured folder can be read; otherwise the message
    // about the refused folders stands.
    if (accessible.size() == folders_.size()) {
      _startTimer();
      // The run is started without waiting for it, so startup does not last as long as the first
      // sync.
      spawn(syncNow());
    }
  }
  notifyListeners();
}

// Ends whatever would start a further run, including one already noted in runAgain_. A run in
// progress goes on; stopSyncing is the call that ends it too.
void FerrolynDesktopSyncService::cancelTimer() {
  timer_.reset();
  watch_.reset();
  settleTimer_.stop();
  runAgain_ = false;
}

void FerrolynDesktopSyncService::_startTimer() {
  // Begins from a clean state, so a second call replaces the timer and the watch instead of adding
  // to them.
  cancelTimer();
  if (!syncEnabled_ || folders_.isEmpty() || !signedIn()) return;
  // The timer stays for changes in the cloud and in folders too large to watch.
  timer_ = timerFactory_(kSyncPeriod, [this] { spawn(syncNow()); });
  watchFolders();
}

// ---- local changes ---------------------------------------------------------

void FerrolynDesktopSyncService::watchFolders() {
  if (!watchFactory_ || !watchesLocalChanges_) return;
  // An existing watch is reused, because afterRun comes through here after each run and only needs
  // to pass on the current folders.
  if (!watch_) {
    watch_ = watchFactory_();
    if (!watch_) return;
    connect(watch_.get(), &FolderWatch::changed, this, &FerrolynDesktopSyncService::localChangeSeen);
    connect(watch_.get(), &FolderWatch::needsFullRun, this, &FerrolynDesktopSyncService::localChangeSeen);
    connect(watch_.get(), &FolderWatch::limitReached, this, &FerrolynDesktopSyncService::noteUnwatched);
  }
  QStringList paths;
  for (const FerrolynSyncFolder& folder : std::as_const(folders_)) paths.append(folder.path);
  watch_->setRoots(paths);
  // Asked for directly as well, so the state after setRoots is taken over without depending on a
  // limitReached signal.
  noteUnwatched();
}

// Both kinds of signal can be treated alike, because a run covers all configured folders anyway.
void FerrolynDesktopSyncService::localChangeSeen() {
  // A file still being written keeps postponing the run.
  if (watch_) settleTimer_.start();
}

void FerrolynDesktopSyncService::changesSettled() {
  if (syncNowActive_) {
    // syncNow would return at once while a run is active and the change would wait for the timer,
    // so the flag asks afterRun for another run.
    runAgain_ = true;
    return;
  }
  spawn(syncNow());
}

void FerrolynDesktopSyncService::afterRun() {
  if (!watch_) return;
  // The run may have read a changed folder list from the store, so the watch gets the current
  // folders first.
  watchFolders();
  if (!runAgain_) return;
  runAgain_ = false;
  // A change still settling starts its run itself.
  if (!settleTimer_.isActive() && !syncNowActive_) spawn(syncNow());
}

void FerrolynDesktopSyncService::noteUnwatched() {
  if (!watch_) return;
  const QStringList over = watch_->overLimit();
  // This is asked after each run, so an unchanged list must cause neither a write nor a
  // notification.
  if (over == unwatchedFolders_) return;
  unwatchedFolders_ = over;
  spawn(storeUnwatched(over));
  notifyListeners();
}

Task<void> FerrolynDesktopSyncService::storeUnwatched(QStringList paths) {
  Json list = Json::array();
  for (const QString& path : paths) list.push_back(Json{{"path", path.toStdString()}});
  try {
    co_await preferences_->setString(kUnwatchedFoldersKey, QString::fromStdString(list.dump()));
  } catch (...) {
    // Only the other programs' notice is lost; this one shows it.
  }
}

// The remembered paths can include folders that are no longer configured. Only configured ones are
// returned, in the spelling of folders_, which lets watchLimitNotice look them up by exact text.
QStringList FerrolynDesktopSyncService::unwatchedFolders() const {
  QStringList paths;
  for (const FerrolynSyncFolder& folder : folders_) {
    const bool unwatched = std::any_of(unwatchedFolders_.begin(), unwatchedFolders_.end(),
                                       [&](const QString& path) { return _samePath(path, folder.path); });
    if (unwatched) paths.append(folder.path);
  }
  return paths;
}

QString FerrolynDesktopSyncService::watchLimitNotice() const {
  const QStringList unwatched = unwatchedFolders();
  QStringList names;
  for (const FerrolynSyncFolder& folder : folders_) {
    if (unwatched.contains(folder.path)) names.append(QStringLiteral("„") + folder.displayName() + QStringLiteral("“"));
  }
  if (names.isEmpty()) return {};
  // Three folders A, B and C read „A“, „B“ und „C“: the first two are joined by a comma and the
  // last follows "und". A single name stands alone.
  const QString listed = names.size() == 1 ? names.first()
                                           : names.mid(0, names.size() - 1).join(QStringLiteral(", ")) +
                                                 QStringLiteral(" und ") + names.last();
  const QString which = names.size() == 1 ? QStringLiteral("Der Ordner hat") : QStringLiteral("Diese Ordner haben");
  // The two minutes are written out in this text and not derived from kSyncPeriod, so both have to
  // be changed together.
  return QStringLiteral("Änderungen in ") + listed +
         QStringLiteral(" bemerkt Ferrolyn nur bei der Prüfung alle 2 Minuten: ") + which +
         QStringLiteral(" mehr Unterordner, als das System überwachen lässt. Abhilfe schafft ein höherer Wert für "
                        "fs.inotify.max_user_watches.");
}

Task<void> FerrolynDesktopSyncService::syncNow() {
  if (syncNowActive_) co_return;
  // Set before the first co_await, so a call from the timer, the watch or the user that comes
  // while this one waits returns without a second run.
  syncNowActive_ = true;
  // A stop source cannot be reset once a stop was requested, so each run gets a new one.
  runStop_ = std::stop_source();
  lastRunCompleted_ = false;
  // Its destructor runs on each way out, early returns and exceptions included. The flag is
  // cleared before the signal, so whoever reacts to syncNowEnded can start the next run.
  struct ClearOnEnd {
    FerrolynDesktopSyncService* service;
    ~ClearOnEnd() {
      service->syncNowActive_ = false;
      Q_EMIT service->syncNowEnded();
    }
  } clearOnEnd{this};
  const std::stop_token stop = runStop_.get_token();

  if (!requireSignIn()) co_return;
  if (folders_.isEmpty()) {
    co_await refreshUsage(true);
    co_return;
  }
  QList<FerrolynSyncFolder> accessible = co_await _prepareConfiguredFolderAccesses();
  // It is all folders or none: a run with one folder out of reach ends here. The usage is still
  // refreshed, with false so that the access message stays.
  if (accessible.isEmpty() || accessible.size() != folders_.size()) {
    co_await refreshUsage(false);
    co_return;
  }
  // Two runs on the same data (the desktop app and the command line share
  // it) would move the same files and each save its index over the other's.
  std::optional<SyncLock> lock;
  try {
    // The lock belongs to the directory of the preferences file, so programs with the same data
    // meet at the same lock. Declared after clearOnEnd, it is destroyed first and is gone before
    // syncNowEnded goes out.
    lock = SyncLock::tryAcquire(QFileInfo(preferences_->path()).absolutePath());
    if (!lock) errorMessage_ = kSyncingElsewhere;
  } catch (...) {
    errorMessage_ = _friendlySyncError(std::current_exception());
  }
  if (!lock) {
    notifyListeners();
    co_return;
  }
  // Another program on the same data may have synchronised, signed in or
  // changed the folders meanwhile: this run starts from what it left.
  try {
    // Read only once the lock is held, because until then a run of another program could still
    // change the data after it was read.
    if (co_await reloadIfChangedElsewhere()) {
      // Another program signed out or paused syncing: no more runs here
      // until someone starts them again.
      if (!signedIn() || !syncEnabled_) {
        cancelTimer();
        requireSignIn();
        notifyListeners();
        co_return;
      }
      // The reload may have replaced folders_, so the list prepared before it no longer counts.
      accessible = co_await _prepareConfiguredFolderAccesses();
      if (accessible.isEmpty() || accessible.size() != folders_.size()) {
        co_await refreshUsage(false);
        co_return;
      }
    }
  } catch (...) {
    errorMessage_ = _friendlySyncError(std::current_exception());
    notifyListeners();
    co_return;
  }
  // Narrower than syncNowActive_, which already covers the preparation above. The status text and
  // the folder commands look at this flag.
  isSyncing_ = true;
  lastRunStopped_ = false;
  errorMessage_.reset();
  // Drops events left from before, so the activity stored at the end belongs to this run.
  runActivity_.clear();
  notifyListeners();
  bool engineRan = false;
  try {
    // A stop requested while the run was being prepared takes effect here, before any file is
    // touched.
    throwIfStopped(stop);
    QList<FerrolynSyncRoot> roots;
    for (const FerrolynSyncFolder& folder : accessible) roots.append(FerrolynSyncRoot{folder.path, folder.cloudPrefix});
    // The file store is told the account before it synchronises. If no account id is known, it
    // keeps the one it has.
    if (const std::optional<QString> account = co_await signedInAccount()) co_await fileStore_->useAccount(*account);
    lastResult_ = co_await fileStore_->synchronizeDirectories(roots, stop);
    // Tells the two kinds of failure apart. If only fetchUsage fails, the files were synchronised
    // and their activity must be kept; if the engine failed, lastResult_ still holds an earlier
    // run's result.
    engineRan = true;
    usage_ = co_await cloud_->fetchUsage(stop);
    usageLoaded_ = true;
    lastSyncAt_ = clock_();
    lastRunCompleted_ = true;
    // A run that had to leave files out went through, yet did not do all.
    if (!lastResult_.skipped.isEmpty()) errorMessage_ = lastResult_.skipped.first().message;
  } catch (const Stopped&) {
    // The user's own wish, not a failure; neither is it a finished run.
    lastRunStopped_ = true;
  } catch (...) {
    errorMessage_ = _friendlySyncError(std::current_exception());
  }
  isSyncing_ = false;
  co_await recordLastRun();
  FerrolynSyncResult finished;
  // Without this check a failed or stopped run would list the earlier run's skipped files and
  // conflicts a second time. Transfers collected before the failure are recorded either way.
  if (engineRan) finished = lastResult_;
  co_await recordActivity(std::move(finished));
  notifyListeners();
}

// Only asks: the run ends when it next looks at its token, and timer and watch stay active.
// Without a run it does nothing.
void FerrolynDesktopSyncService::requestStop() {
  if (syncNowActive_) runStop_.request_stop();
}

Task<void> FerrolynDesktopSyncService::stopSyncing() {
  // Comes first, so that no new run is started by the timer or the watch while this one is ending.
  cancelTimer();
  if (!syncNowActive_) co_return;
  runStop_.request_stop();
  // Nothing suspends between the check of syncNowActive_ and this wait, so the end of the run
  // cannot slip through in between.
  co_await nextSignal(this, &FerrolynDesktopSyncService::syncNowEnded);
}

Task<std::optional<QString>> FerrolynDesktopSyncService::signedInAccount() {
  // The identity provider's user comes first, the stored session second. A blank id counts as none
  // in both places.
  if (const IdentityUserPtr user = cloud_->signedInUser(); user && !user->uid().trimmed().isEmpty()) co_return user->uid();
  const std::optional<FerrolynCloudSession> session = co_await cloud_->storedSession();
  if (session && session->firebaseUid && !session->firebaseUid->trimmed().isEmpty()) co_return session->firebaseUid;
  co_return std::nullopt;
}

// With clearError a successful fetch also removes the error text; callers that have just set one
// pass false. A failed fetch replaces the text in either case.
Task<void> FerrolynDesktopSyncService::refreshUsage(bool clearError) {
  if (!signedIn()) co_return;
  try {
    usage_ = co_await cloud_->fetchUsage();
    usageLoaded_ = true;
    // The recorded run's error stands until this process has run itself.
    if (clearError && !showsRecordedRun_) errorMessage_.reset();
  } catch (...) {
    errorMessage_ = _friendlySyncError(std::current_exception());
  }
  notifyListeners();
}

Task<void> FerrolynDesktopSyncService::pauseForSignOut() {
  // A run must not go on with the session that is about to go.
  co_await stopSyncing();
  // Only syncing is switched off and access released. The folder list stays stored, so the folders
  // need not be chosen again after the next sign-in.
  syncEnabled_ = false;
  errorMessage_.reset();
  PreferencesStore* store = preferences_.get();
  const QList<FerrolynSyncFolder> configured = folders_;
  for (const FerrolynSyncFolder& folder : configured) co_await _stopFolderAccess(folder.path);
  co_await store->setBool(kSyncEnabledKey, false);
  notifyListeners();
}

QString FerrolynDesktopSyncService::_friendlySyncError(std::exception_ptr error) {
  return syncErrorText(std::move(error));
}

// The first match wins, so the order is part of the meaning: a stopped run shows "Angehalten" even
// if an error text exists. A finished run that skipped files leaves a text in errorMessage_ and
// therefore shows "Fehler".
QString FerrolynDesktopSyncService::statusLabel() const {
  if (!signedIn()) return QStringLiteral("Nicht angemeldet");
  if (folders_.isEmpty()) return QStringLiteral("Ordner auswählen");
  if (!syncEnabled_) return QStringLiteral("Pausiert");
  if (isSyncing_) return QStringLiteral("Synchronisiert gerade");
  if (lastRunStopped_) return QStringLiteral("Angehalten");
  if (errorMessage_ && !errorMessage_->trimmed().isEmpty()) return QStringLiteral("Fehler");
  return QStringLiteral("Aktuell");
}

// ---- folder management -----------------------------------------------------

bool FerrolynDesktopSyncService::requireSignIn() {
  if (signedIn()) return true;
  errorMessage_ = kSignInFirst;
  notifyListeners();
  return false;
}

Task<void> FerrolynDesktopSyncService::chooseFolder() {
  if (isSyncing_) co_return;
  if (!requireSignIn()) co_return;
  try {
    errorMessage_.reset();
    notifyListeners();
    const std::optional<_SelectedFerrolynFolder> selected = co_await _chooseDirectory(std::nullopt);
    // No selection leaves folders and switch as they were; only the earlier error text is gone.
    if (selected) co_await _activateFolder(selected->path, selected->bookmark);
  } catch (...) {
    errorMessage_ = QStringLiteral("Ordnerauswahl konnte nicht geöffnet werden: ") + currentErrorText();
    notifyListeners();
  }
}

Task<void> FerrolynDesktopSyncService::createDefaultFolder() {
  if (isSyncing_) co_return;
  if (!requireSignIn()) co_return;
  try {
    errorMessage_.reset();
    notifyListeners();
    const std::optional<QString> home = _homePath();
    if (!home || home->trimmed().isEmpty()) {
      errorMessage_ = QStringLiteral("Benutzerordner konnte nicht ermittelt werden. Bitte Ordner manuell auswählen.");
      notifyListeners();
      co_return;
    }
    // The home folder is merely where the chooser opens. What gets activated is the folder that
    // comes back from it.
    const std::optional<_SelectedFerrolynFolder> selected = co_await _chooseDirectory(home);
    if (selected) co_await _activateFolder(selected->path, selected->bookmark);
  } catch (...) {
    errorMessage_ = QStringLiteral("Ferrolyn-Ordner konnte nicht angelegt werden: ") + currentErrorText();
    notifyListeners();
  }
}

Task<void> FerrolynDesktopSyncService::addFolder(QString path) {
  if (isSyncing_) co_return;
  if (!requireSignIn()) co_return;
  try {
    errorMessage_.reset();
    notifyListeners();
    // A typed path brings no bookmark, so access rests on the path alone.
    co_await _activateFolder(path, std::nullopt);
  } catch (...) {
    errorMessage_ = QStringLiteral("Ordner konnte nicht hinzugefügt werden: ") + currentErrorText();
    notifyListeners();
  }
}

Task<std::optional<_SelectedFerrolynFolder>> FerrolynDesktopSyncService::_chooseDirectory(
    std::optional<QString> initialDirectory) {
  co_return co_await folderAccess_->chooseFolder(std::move(initialDirectory));
}

std::optional<QString> FerrolynDesktopSyncService::_overlappingFolderMessage(const QString& path) const {
  const QString normalized = _normalizePath(path);
  const QString names = QStringLiteral("„") + normalized + QStringLiteral("“ ");
  const QString sameRule = QStringLiteral(" Sync-Ordner dürfen nicht ineinander liegen.");
  for (const FerrolynSyncFolder& folder : folders_) {
    // Choosing a configured folder again is allowed: _activateFolder then updates its entry, for
    // instance with a new bookmark.
    if (_samePath(folder.path, normalized)) continue;
    const QString other = QStringLiteral("„") + folder.path + QStringLiteral("“.");
    // Both sides are compared as written and with links resolved. If /data is configured and
    // /home/a/Link points to /data/Docs, the written path looks unrelated, but the resolved one
    // lies below /data.
    for (const QString& candidate : pathForms(normalized)) {
      for (const QString& configured : pathForms(folder.path)) {
        if (candidate == configured) return names + QStringLiteral("ist derselbe Ordner wie der Sync-Ordner ") + other;
        if (liesBelow(candidate, configured)) return names + QStringLiteral("liegt im Sync-Ordner ") + other + sameRule;
        if (liesBelow(configured, candidate)) return names + QStringLiteral("enthält den Sync-Ordner ") + other + sameRule;
      }
    }
  }
  return std::nullopt;
}

Task<void> FerrolynDesktopSyncService::_activateFolder(QString path, std::optional<QString> bookmark) {
  // Files of a folder inside another would go up twice, under two names.
  if (const std::optional<QString> overlap = _overlappingFolderMessage(path)) {
    errorMessage_ = *overlap;
    notifyListeners();
    co_return;
  }
  const std::filesystem::path directory(path.toStdString());
  std::error_code error;
  if (!std::filesystem::is_directory(directory, error)) {
    // Clears what the check for a missing directory may have left, so that only the result of
    // creating it counts.
    error.clear();
    std::filesystem::create_directories(directory, error);
    // The error travels to the calling folder command, which puts it into its own message. Neither
    // the list nor the switch has been changed by then.
    if (error) throw std::filesystem::filesystem_error("cannot create directory", directory, error);
  }
  const QString normalized = _normalizePath(path);
  PreferencesStore* store = preferences_.get();
  const std::optional<QString> cleanBookmark = trimmedBookmark(bookmark);
  qsizetype found = -1;
  for (qsizetype i = 0; i < folders_.size(); ++i) {
    if (_samePath(folders_[i].path, normalized)) {
      found = i;
      break;
    }
  }
  if (found < 0) {
    FerrolynSyncFolder folder;
    folder.path = normalized;
    // The first folder gets an empty prefix; each further one gets a name of its own, which keeps
    // files with equal relative paths apart.
    folder.cloudPrefix = folders_.isEmpty() ? QString() : _uniqueCloudPrefixForPath(normalized);
    folder.bookmark = cleanBookmark;
    folder.addedAt = clock_();
    folders_.append(folder);
  } else {
    // Only path and bookmark are passed on. No new prefix is chosen, since another one would give
    // the folder's files other names in the cloud.
    folders_[found] = folders_[found].copyWith(normalized, cleanBookmark);
  }
  syncEnabled_ = true;
  co_await _saveFolders(store);
  co_await store->setBool(kSyncEnabledKey, true);
  const QList<FerrolynSyncFolder> accessible = co_await _prepareConfiguredFolderAccesses();
  if (!accessible.isEmpty()) {
    _startTimer();
    // Awaited, unlike the runs from timer and watch, so the folder command returns only after this
    // run has ended.
    co_await syncNow();
  }
}

QString FerrolynDesktopSyncService::_uniqueCloudPrefixForPath(const QString& path) const {
  const QString name = _cloudSafeFolderName(lastSegment(path));
  QStringList taken;
  for (const FerrolynSyncFolder& folder : folders_) {
    const QString prefix = folder.cloudPrefix.trimmed();
    // Folders without a prefix occupy no name, so the list holds only prefixes really in use.
    if (!prefix.isEmpty()) taken.append(prefix);
  }
  if (!taken.contains(name)) return name;
  // With "Docs" and "Docs-2" taken the result is "Docs-3". The loop ends because the list of taken
  // names is finite.
  for (int number = 2;; ++number) {
    const QString candidate = name + u'-' + QString::number(number);
    if (!taken.contains(candidate)) return candidate;
  }
}

QString FerrolynDesktopSyncService::_cloudSafeFolderName(const QString& name) {
  static const QRegularExpression separators(QStringLiteral("[\\\\/]+"));
  static const QRegularExpression disallowed(QStringLiteral("[^A-Za-z0-9._ -]+"));
  static const QRegularExpression whitespace(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
  QString cleaned = name.trimmed();
  // Separators become dashes before the next step would delete them, so "a\b" turns into "a-b" and
  // not "ab".
  cleaned.replace(separators, QStringLiteral("-"));
  cleaned.remove(disallowed);
  // Comes after the removal, which can leave gaps: "Müller & Söhne" loses three characters, has
  // two spaces in a row and ends as "Mller Shne". A name with no permitted character at all
  // becomes "Ordner".
  cleaned = cleaned.replace(whitespace, QStringLiteral(" ")).trimmed();
  return cleaned.isEmpty() ? QStringLiteral("Ordner") : cleaned;
}

Task<void> FerrolynDesktopSyncService::unlinkFolder(std::optional<QString> path) {
  cancelTimer();
  PreferencesStore* store = preferences_.get();
  // A blank path means the same as none: the other branch then unlinks all folders.
  if (path && !path->trimmed().isEmpty()) {
    const QString normalized = _normalizePath(path->trimmed());
    QList<FerrolynSyncFolder> removed;
    QList<FerrolynSyncFolder> kept;
    for (const FerrolynSyncFolder& folder : std::as_const(folders_)) {
      (_samePath(folder.path, normalized) ? removed : kept).append(folder);
    }
    folders_ = kept;
    for (const FerrolynSyncFolder& folder : removed) co_await _stopFolderAccess(folder.path);
    if (folders_.isEmpty()) syncEnabled_ = false;
    errorMessage_.reset();
    // The removed folders are still in knownFolders_ here, which is how the merge knows not to add
    // them again from the store.
    co_await _saveFolders(store);
    co_await store->setBool(kSyncEnabledKey, syncEnabled_);
    // cancelTimer above ended the automatic runs for all folders, so they start again for those
    // that remain.
    if (syncEnabled_ && !folders_.isEmpty() && signedIn()) _startTimer();
  } else {
    const QList<FerrolynSyncFolder> configured = folders_;
    for (const FerrolynSyncFolder& folder : configured) co_await _stopFolderAccess(folder.path);
    folders_.clear();
    // This branch bypasses _saveFolders and its merge, so the baseline is emptied by hand. Folders
    // that another program added go as well, since the whole key is removed.
    knownFolders_.clear();
    syncEnabled_ = false;
    errorMessage_.reset();
    co_await store->remove(kFoldersKey);
    co_await store->remove(kLegacyPathKey);
    co_await store->remove(kLegacyBookmarkKey);
    co_await store->setBool(kSyncEnabledKey, false);
  }
  notifyListeners();
}

Task<void> FerrolynDesktopSyncService::openFolder(QString path) {
  const QString trimmed = path.trimmed();
  if (trimmed.isEmpty()) co_return;
  // An absolute path never starts with "-", so the opener cannot take it
  // for an option.
  const QString target = QFileInfo(trimmed).absoluteFilePath();
  try {
    co_await folderAccess_->openFolder(target);
  } catch (...) {
    errorMessage_ = QStringLiteral("Ordner konnte nicht geöffnet werden: ") + currentErrorText();
    notifyListeners();
  }
}

// ---- view values -----------------------------------------------------------

QDateTime FerrolynDesktopSyncService::lastSyncAtValue() const {
  // Without a finished sync the result is an invalid QDateTime, which the reader has to check for.
  if (!lastSyncAt_) return {};
  return QDateTime::fromMSecsSinceEpoch(lastSyncAt_->millisecondsSinceEpoch());
}

QVariantList FerrolynDesktopSyncService::folderMaps() const {
  QVariantList maps;
  for (const FerrolynSyncFolder& folder : folders_) {
    QVariantMap map;
    // The keys are plain text that the reader of these maps looks up by name, so renaming one here
    // means renaming it there too.
    map.insert(QStringLiteral("path"), folder.path);
    map.insert(QStringLiteral("cloudPrefix"), folder.cloudPrefix);
    map.insert(QStringLiteral("displayName"), folder.displayName());
    maps.append(map);
  }
  return maps;
}
