#pragma once

#include <QObject>

class FerrolynAuthService;
class FerrolynDesktopSyncService;
class FerrolynFileStore;
class FerrolynTheme;
class FerrolynUpdateService;
class QQmlEngine;

// The services and the theme that the screens of one QML engine use.
struct ScreenServices {
  FerrolynAuthService* auth = nullptr;
  FerrolynDesktopSyncService* sync = nullptr;
  FerrolynFileStore* fileStore = nullptr;
  FerrolynUpdateService* update = nullptr;
  FerrolynTheme* theme = nullptr;
};

// Makes the screens that `engine` loads use these objects instead of the
// process-wide ones (tests). Call before loading; the caller keeps them alive
// as long as the engine.
void useScreenServices(QQmlEngine* engine, const ScreenServices& services);

// What the screens of `engine` use: the objects given to useScreenServices,
// else the process-wide services and a theme that follows the desktop. The
// process-wide services are only reached for the fields asked for, so the
// sync controller is not created before the sync screen needs it.
FerrolynAuthService* screenAuthService(QQmlEngine* engine);
FerrolynDesktopSyncService* screenSyncService(QQmlEngine* engine);
FerrolynFileStore* screenFileStore(QQmlEngine* engine);
FerrolynUpdateService* screenUpdateService(QQmlEngine* engine);
FerrolynTheme* screenTheme(QQmlEngine* engine);
