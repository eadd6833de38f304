/*
 * Keeps one set of service pointers per QML engine, on a holder object that is a child of that
 * engine. Until useScreenServices is called, an accessor fetches its process-wide service when
 * asked; afterwards it returns the given pointer, even a null one. The theme differs: if none is
 * set, one is built in either case.
 */
#include "screens/screen_services.h"

#include <QQmlEngine>

#include "services/service_root.h"
#include "theme/ferrolyn_theme.h"
#include "theme/portal_color_scheme_source.h"

namespace {

const QString kHolderName = QStringLiteral("ferrolynScreenServices");

// Kept as a child of the engine, so it goes with it.
class ScreenServicesHolder : public QObject {
 public:
  ScreenServicesHolder(const ScreenServices& given, QQmlEngine* engine) : QObject(engine), services(given) {
    setObjectName(kHolderName);
  }

  ScreenServices services;
  // Kept apart from the pointers, so that a null service in an injected set is not replaced by the
  // process-wide one.
  bool injected = false;
};

ScreenServicesHolder* holderFor(QQmlEngine* engine) {
  // The holder has no Q_OBJECT macro, so it is looked up by object name and its type confirmed
  // with dynamic_cast.
  if (auto* found = dynamic_cast<ScreenServicesHolder*>(
          engine->findChild<QObject*>(kHolderName, Qt::FindDirectChildrenOnly)))
    return found;
  return new ScreenServicesHolder(ScreenServices{}, engine);
}

}  // namespace

void useScreenServices(QQmlEngine* engine, const ScreenServices& services) {
  ScreenServicesHolder* holder = holderFor(engine);
  holder->services = services;
  holder->injected = true;
}

FerrolynAuthService* screenAuthService(QQmlEngine* engine) {
  ScreenServicesHolder* holder = holderFor(engine);
  if (!holder->injected) holder->services.auth = ferrolynAuthService();
  return holder->services.auth;
}

FerrolynDesktopSyncService* screenSyncService(QQmlEngine* engine) {
  ScreenServicesHolder* holder = holderFor(engine);
  if (!holder->injected) holder->services.sync = ferrolynDesktopSyncService();
  return holder->services.sync;
}

FerrolynFileStore* screenFileStore(QQmlEngine* engine) {
  ScreenServicesHolder* holder = holderFor(engine);
  if (!holder->injected) holder->services.fileStore = ferrolynFileStore();
  return holder->services.fileStore;
}

FerrolynUpdateService* screenUpdateService(QQmlEngine* engine) {
  ScreenServicesHolder* holder = holderFor(engine);
  if (!holder->injected) holder->services.update = ferrolynUpdateService();
  return holder->services.update;
}

FerrolynTheme* screenTheme(QQmlEngine* engine) {
  ScreenServicesHolder* holder = holderFor(engine);
  // Built at the first request and then reused. Theme and color source are given the holder as
  // parent, so they go with the engine.
  if (!holder->services.theme)
    holder->services.theme = new FerrolynTheme(new PortalColorSchemeSource(QDBusConnection::sessionBus(), holder), holder);
  return holder->services.theme;
}
