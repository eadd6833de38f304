/*
 * Presents the sync controller to QML as plain values and starts its operations. Getters read the
 * controller at each call and keep no copy. Progress has a signal of its own, apart from the one
 * for the remaining state. Operations are coroutines handed to spawn: the calling screen gets no
 * result back and learns the outcome through the properties.
 */
#include "screens/sync_service_qml.h"

#include <algorithm>
#include <cmath>

#include "core/spawn.h"
#include "screens/screen_services.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "utils/file_formatters.h"

SyncServiceQml::SyncServiceQml(FerrolynDesktopSyncService* service, FerrolynFileStore* fileStore,
                               FerrolynAuthService* auth, QObject* parent)
    : QObject(parent), service_(service), auth_(auth) {
  connect(service, &Observable::changed, this, &SyncServiceQml::changed);
  // Kept separate so that a progress step does not make QML re-read folders, usage and activity.
  connect(service, &FerrolynDesktopSyncService::progressChanged, this, &SyncServiceQml::progressChanged);
  // The file store serves for its signal alone, so no pointer to it is kept.
  connect(fileStore, &Observable::changed, this, &SyncServiceQml::changed);
}

SyncServiceQml* SyncServiceQml::create(QQmlEngine* engine, QJSEngine*) {
  return new SyncServiceQml(screenSyncService(engine), screenFileStore(engine), screenAuthService(engine));
}

QString SyncServiceQml::statusLabel() const { return service_->statusLabel(); }

bool SyncServiceQml::isSyncing() const { return service_->isSyncing(); }

QVariantList SyncServiceQml::folders() const {
  QVariantList list;
  for (const FerrolynSyncFolder& folder : service_->folders()) {
    // QML reads these entries by key, so renaming a key here breaks the screens that use it.
    list.append(QVariantMap{{QStringLiteral("path"), folder.path},
                            {QStringLiteral("cloudPrefix"), folder.cloudPrefix},
                            {QStringLiteral("displayName"), folder.displayName()}});
  }
  return list;
}

bool SyncServiceQml::usageLoaded() const { return service_->usageLoaded(); }

qint64 SyncServiceQml::usedBytes() const { return service_->usage().usedBytes; }

qint64 SyncServiceQml::storageBytes() const { return service_->usage().storageBytes; }

qint64 SyncServiceQml::fileCount() const { return service_->usage().fileCount; }

double SyncServiceQml::usageFraction() const {
  const FerrolynUsage& usage = service_->usage();
  // A quota of 0 or less would make the division below meaningless, so it counts as nothing used.
  if (!service_->usageLoaded() || usage.storageBytes <= 0) return 0;
  // Converted before dividing, as integer division would give 0 for any usage below the quota. 30
  // of 120 bytes gives 0.25; 150 of 120 gives 1.25, which is limited to 1.
  const double fraction = double(usage.usedBytes) / double(usage.storageBytes);
  return std::clamp(fraction, 0.0, 1.0);
}

// A fraction of 0.125 gives 12.5 and so 13. The limited fraction keeps the result within 0 to 100.
int SyncServiceQml::usagePercent() const { return int(std::round(usageFraction() * 100)); }

qint64 SyncServiceQml::freeBytes() const {
  const FerrolynUsage& usage = service_->usage();
  // With 150 bytes used of 120 the difference is -30, and 0 is returned. Unlike the fraction, this
  // does not check whether the usage has been loaded.
  return std::max<qint64>(usage.storageBytes - usage.usedBytes, 0);
}

QString SyncServiceQml::lastSyncText() const { return formatDateTime(service_->lastSyncAt()); }

int SyncServiceQml::lastLocalFiles() const { return service_->lastResult().localFiles; }

int SyncServiceQml::lastUploaded() const { return service_->lastResult().uploaded; }

int SyncServiceQml::lastDownloaded() const { return service_->lastResult().downloaded; }

QString SyncServiceQml::errorMessage() const { return service_->errorMessage().value_or(QString()); }

QString SyncServiceQml::skippedText() const { return formatSkippedFiles(service_->lastResult().skipped, 3); }

QString SyncServiceQml::conflictsText() const { return formatConflicts(service_->lastResult().conflicts, 3); }

QString SyncServiceQml::watchLimitNotice() const { return service_->watchLimitNotice(); }

int SyncServiceQml::progressFilesDone() const { return service_->progress().filesDone; }

int SyncServiceQml::progressFilesToCheck() const { return service_->progress().filesToCheck; }

QString SyncServiceQml::progressFileName() const {
  const QString& path = service_->progress().cloudPath;
  // For "a/b/c.txt" the last slash is at 3, so the name starts at 4: "c.txt". Without a slash
  // lastIndexOf gives -1, and the whole text from 0 is returned.
  return path.mid(path.lastIndexOf(u'/') + 1);
}

QString SyncServiceQml::progressTransferText() const { return formatTransfer(service_->progress()); }

QVariantList SyncServiceQml::activity() const {
  QVariantList rows;
  for (const FerrolynActivity& activity : service_->activity()) {
    // The time is already formatted here, so QML receives text and not a date; the order is that
    // of the controller.
    rows.append(QVariantMap{{QStringLiteral("time"), formatDateTime(activity.at)},
                            {QStringLiteral("label"), activity.label()},
                            {QStringLiteral("path"), activity.cloudPath}});
  }
  return rows;
}

void SyncServiceQml::startForAuthenticatedUser() { spawn(service_->startForAuthenticatedUser()); }

void SyncServiceQml::syncNow() { spawn(service_->syncNow()); }

void SyncServiceQml::chooseFolder() { spawn(service_->chooseFolder()); }

void SyncServiceQml::createDefaultFolder() { spawn(service_->createDefaultFolder()); }

void SyncServiceQml::unlinkFolder(const QString& path) { spawn(service_->unlinkFolder(path)); }

// No path stands for all folders. An empty string given to unlinkFolder is still a path and does
// not have this meaning.
void SyncServiceQml::unlinkAllFolders() { spawn(service_->unlinkFolder(std::nullopt)); }

void SyncServiceQml::openFolder(const QString& path) { spawn(service_->openFolder(path)); }

void SyncServiceQml::signOut() { spawn(_pauseThenSignOut(service_, auth_)); }

// Static and given both services, so the coroutine does not depend on this adapter still existing
// when it resumes. The services themselves must live until it ends.
Task<void> SyncServiceQml::_pauseThenSignOut(FerrolynDesktopSyncService* sync, FerrolynAuthService* auth) {
  co_await sync->pauseForSignOut();
  // Stays behind the awaited pause, so that signing out starts after the pause has finished.
  co_await auth->signOut();
}
