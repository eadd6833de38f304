// watch: what the open sync screen does, until SIGINT or SIGTERM: runs on the
// timer and on local changes, through the sync service's folder watch.
#include <QEventLoop>

#include "commands.h"
#include "console.h"
#include "core/spawn.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_update_service.h"
#include "stop_signals.h"
#include "text_report.h"

namespace {

// Prints a line whenever what the sync screen would show changes and names
// an offered update once.
class WatchReporter : public QObject {
 public:
  explicit WatchReporter(const CommandContext& context) : context_(context) {
    connect(&context.sync, &Observable::changed, this, &WatchReporter::syncChanged);
    connect(&context.updates, &Observable::changed, this, &WatchReporter::updatesChanged);
  }

 private:
  void syncChanged() {
    if (context_.options.json) return;
    const CtlSnapshot snapshot = snapshotFor(context_, MessageSource::Sync);
    if (snapshot.watchLimitNotice != announcedNotice_) {
      announcedNotice_ = snapshot.watchLimitNotice;
      if (!announcedNotice_.isEmpty()) writeOut(QStringLiteral("Hinweis: ") + announcedNotice_ + u'\n');
    }
    const QString line = watchLine(snapshot, DateTime::now());
    // The time alone changing is no news.
    const QString news = line.section(QStringLiteral(" – "), 1);
    if (news == lastNews_) return;
    lastNews_ = news;
    writeOut(line);
  }

  void updatesChanged() {
    if (context_.options.json || !context_.updates.hasOfferedUpdate()) return;
    const FerrolynReleaseInfo& release = *context_.updates.latestRelease();
    if (release.version == announcedVersion_) return;
    announcedVersion_ = release.version;
    writeOut(updateLine(release));
  }

  const CommandContext& context_;
  QString lastNews_;
  QString announcedVersion_;
  QString announcedNotice_;
};

// Stops syncing (a run in progress ends at its next step and keeps what it
// completed), then leaves the loop: nothing of a run stays half-done.
Task<void> stopThenQuit(FerrolynDesktopSyncService& sync, QEventLoop& loop) {
  co_await sync.stopSyncing();
  loop.quit();
}

}  // namespace

int watchCommand(const CommandContext& context) {
  if (!context.auth.isAuthenticated()) {
    CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
    snapshot.errorMessage = QStringLiteral("Bitte melde dich zuerst an.");
    return report(context, snapshot, {});
  }
  const StopSignals stopSignals;
  QEventLoop loop;
  QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, [&] { spawn(stopThenQuit(context.sync, loop)); });
  const WatchReporter reporter(context);

  // As the sync screen's bootstrap: neither is waited for.
  spawn(context.sync.startForAuthenticatedUser());
  spawn(context.updates.checkForUpdates());
  loop.exec();

  CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  if (context.options.json) writeOut(QString::fromStdString(snapshotJson(snapshot).dump()) + u'\n');
  return 0;
}
