#pragma once

class FerrolynAuthService;
class FerrolynCloudApiService;
class FerrolynDesktopSyncService;
class FerrolynFileStore;
class FerrolynUpdateService;
class MethodChannel;

// The five process-wide services, each created on first use with the real
// collaborators and kept until the process ends.
FerrolynAuthService* ferrolynAuthService();
FerrolynCloudApiService* ferrolynCloudApiService();
FerrolynFileStore* ferrolynFileStore();
FerrolynDesktopSyncService* ferrolynDesktopSyncService();
FerrolynUpdateService* ferrolynUpdateService();

// The folder-access channel the sync service calls; the host binds its
// folder-access controller to this same channel at start-up.
MethodChannel& ferrolynFolderAccessChannel();
