/*
 * Chains the sync service's stop and the event loop's exit in one spawned coroutine, so exit
 * follows stopSyncing().
 */
#include "host/program_end.h"

#include <QCoreApplication>

#include "core/spawn.h"
#include "services/ferrolyn_desktop_sync_service.h"

namespace {

Task<void> stopSyncingThenQuit(FerrolynDesktopSyncService* sync) {
  co_await sync->stopSyncing();
  QCoreApplication::exit(0);
}

}  // namespace

void quitOnceSyncStopped(FerrolynDesktopSyncService& sync) { spawn(stopSyncingThenQuit(&sync)); }
