/*
 * Makes the C++ side available to QML under one module name and gives the address of the root
 * item. Services, theme and formatters are singletons created through callbacks, while the sign-in
 * screen's state is an ordinary type that QML creates per use.
 */
#include "screens/root_view.h"

#include <QQmlEngine>

#include "screens/auth_service_qml.h"
#include "screens/autostart_qml.h"
#include "screens/desktop_login_screen_state.h"
#include "screens/screen_services.h"
#include "screens/sync_service_qml.h"
#include "screens/update_service_qml.h"
#include "theme/ferrolyn_theme.h"
#include "utils/file_formatters_qml.h"

namespace {

constexpr const char* kUri = "Ferrolyn";

// The theme belongs to the caller of useScreenServices or to the engine's
// holder, never to the script engine.
QObject* themeFor(QQmlEngine* engine, QJSEngine*) {
  FerrolynTheme* theme = screenTheme(engine);
  // Must be set before the return, since the engine takes over a singleton object without explicit
  // ownership.
  QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
  return theme;
}

QObject* formattersFor(QQmlEngine*, QJSEngine*) { return new FileFormattersQml(); }

}  // namespace

void registerFerrolynQmlTypes() {
  // The static's initializer runs once, so repeated calls register nothing again; the value itself
  // has no meaning.
  static const bool registered = [] {
    // Registering stores the callback; the object is created when QML first uses the singleton, so
    // no service is reached here.
    qmlRegisterSingletonType<AuthServiceQml>(kUri, 1, 0, "AuthService", &AuthServiceQml::create);
    qmlRegisterSingletonType<SyncServiceQml>(kUri, 1, 0, "SyncService", &SyncServiceQml::create);
    qmlRegisterSingletonType<AutostartQml>(kUri, 1, 0, "Autostart", &AutostartQml::create);
    qmlRegisterSingletonType<UpdateServiceQml>(kUri, 1, 0, "UpdateService", &UpdateServiceQml::create);
    qmlRegisterSingletonType<FerrolynTheme>(kUri, 1, 0, "Theme", &themeFor);
    qmlRegisterSingletonType<FileFormattersQml>(kUri, 1, 0, "Formatters", &formattersFor);
    qmlRegisterType<DesktopLoginScreenState>(kUri, 1, 0, "DesktopLoginScreenState");
    return true;
  }();
  Q_UNUSED(registered);
}

QUrl ferrolynRootViewUrl() { return QUrl(QStringLiteral("qrc:/ferrolyn/app/FerrolynDesktopApp.qml")); }
