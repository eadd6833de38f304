/*
 * Turns the sync service's signals into desktop notifications. Two connections share one Watch:
 * the first notes when syncing begins, the second gathers the run's outcome at its end and lets
 * noticesAfterRun decide what to show. The background notice is independent of them and keeps its
 * state in the preferences store.
 */
#include "host/run_notices.h"

#include <memory>

#include "host/desktop_notifications.h"
#include "host/sync_notices.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_desktop_sync_service.h"

namespace {

struct Watch {
  SyncNoticeMemory memory;
  bool syncing = false;
  DateTime startedAt;
};

}  // namespace

void showRunNotices(FerrolynDesktopSyncService& sync, DesktopNotifications& notifications,
                    std::function<DateTime()> clock) {
  auto watch = std::make_shared<Watch>();
  watch->memory.newFoldersSince = clock();
  // The engine's part of a run begins when the controller says it syncs.
  QObject::connect(&sync, &Observable::changed, &notifications, [&sync, watch, clock] {
    // Only the step from idle to syncing sets the time; later changes within the same run must not
    // move it, as it decides which folders the run can have seen.
    if (sync.isSyncing() && !watch->syncing) watch->startedAt = clock();
    watch->syncing = sync.isSyncing();
  });
  QObject::connect(&sync, &FerrolynDesktopSyncService::syncNowEnded, &notifications, [&sync, &notifications, watch] {
    RunEnd run;
    run.completed = sync.lastRunCompleted();
    run.stopped = sync.lastRunStopped();
    run.errorMessage = sync.errorMessage();
    run.result = sync.lastResult();
    run.folders = sync.folders();
    run.startedAt = watch->startedAt;
    for (const DesktopNotice& notice : noticesAfterRun(watch->memory, run)) notifications.show(notice);
  });
}

Task<void> announceBackgroundOnce(PreferencesStore& preferences, DesktopNotifications& notifications) {
  static const QString kShownKey = QStringLiteral("ferrolyn_desktop_background_notice_shown_v1");
  try {
    if ((co_await preferences.getBool(kShownKey)).value_or(false)) co_return;
    // Stored before showing; if this throws, the notice below is still shown.
    co_await preferences.setBool(kShownKey, true);
  } catch (const PreferencesStoreError&) {
    // Without the database the notice may come again; better than never.
  }
  notifications.show(backgroundNotice());
}
