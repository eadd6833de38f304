#pragma once

#include <functional>

#include "core/date_time.h"
#include "core/task.h"

class DesktopNotifications;
class FerrolynDesktopSyncService;

// Shows what each run of `sync` gives notice of (see noticesAfterRun)
// through `notifications`, for as long as both live. Folders added from
// now on, by `clock`, count as new.
void showRunNotices(FerrolynDesktopSyncService& sync, DesktopNotifications& notifications,
                    std::function<DateTime()> clock = &DateTime::now);

class PreferencesStore;

// The first time the window closes into the tray, says that syncing goes
// on; remembered in `preferences`, so it is said once for good.
Task<void> announceBackgroundOnce(PreferencesStore& preferences, DesktopNotifications& notifications);
