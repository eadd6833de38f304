#pragma once

class FerrolynDesktopSyncService;

// Ends the event loop with success once the sync controller's run in hand,
// if any, has stopped and saved what it completed, so that no run is cut
// off midway by the end of the loop. Calling it again while it waits
// changes nothing.
void quitOnceSyncStopped(FerrolynDesktopSyncService& sync);
