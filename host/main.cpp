#include <QApplication>
#include <QDBusConnection>
#include <QIcon>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "app/ferrolyn_main.h"
#include "core/allocator.h"
#include "core/method_channel.h"
#include "core/spawn.h"
#include "host/desktop_notifications.h"
#include "host/main_window.h"
#include "host/program_end.h"
#include "host/program_options.h"
#include "host/run_notices.h"
#include "host/single_instance.h"
#include "host/startup_error.h"
#include "host/termination_signals.h"
#include "host/tray_icon.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/channel_folder_access.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/service_root.h"

namespace {

// A start that cannot show the application ends the program with the
// reason; `failed` keeps a later window close from turning that end into a
// success.
Task<void> startApplication(MainWindow* window, bool* failed) {
  try {
    co_await ferrolynMain(*window);
  } catch (const std::exception& error) {
    reportStartupError(QString::fromLocal8Bit(error.what()), window);
    *failed = true;
    QCoreApplication::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  mapLargeBlocksApart();
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
  const std::optional<ProgramOptions> options = parseProgramArguments(arguments);
  if (!options) {
    std::fputs(programUsageText().toLocal8Bit().constData(), stderr);
    return 2;
  }

  // The window is text and rounded shapes: drawn in software it looks the
  // same, and the idle app keeps no graphics driver stack resident (Mesa's
  // llvmpipe alone holds 60-90 MB). QT_QUICK_BACKEND still chooses another.
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  // The tray icon's menu is a widget.
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Ferrolyn"));
  QGuiApplication::setApplicationVersion(QStringLiteral(FERROLYN_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("ferrolyn"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/ferrolyn.svg")));

  ServiceSettings settings;
  try {
    settings.dataDirectory = PreferencesStore::defaultDataDirectory();
    settings.apiBaseUrl = serviceBaseUrl();
    settings.httpTimeLimits = HttpTimeLimits::fromEnvironment();
    settings.transfers = FerrolynFileStore::transfersFromEnvironment();
  } catch (const std::exception& error) {
    reportStartupError(QString::fromLocal8Bit(error.what()));
    return 1;
  }
  // A second start over the same data shows the running program's window.
  SingleInstance instance(settings.dataDirectory);
  if (!instance.claim()) return 0;

  // Built before the window and gone after it: the screens use the services
  // until the window is destroyed.
  auto folderAccessChannel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
  ServiceRoot services(settings,
                       std::make_shared<ChannelFolderAccess>(folderAccessChannel, std::make_shared<OpenCommand>()));
  FerrolynDesktopSyncService* sync = services.sync.get();

  MainWindow window(*folderAccessChannel);
  const auto quit = [sync] { quitOnceSyncStopped(*sync); };
  // Hidden windows and closed dialogs never end the program on their own.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  onTerminationSignals(window, quit);
  QObject::connect(&window, &MainWindow::quitRequested, &window, quit);
  QObject::connect(&instance, &SingleInstance::showRequested, &window, [&window] { bringToFront(window); });

  DesktopNotifications notifications(QDBusConnection::sessionBus());
  showRunNotices(*sync, notifications);
  QObject::connect(&notifications, &DesktopNotifications::activated, &window, [&window] { bringToFront(window); });

  std::unique_ptr<TrayIcon> tray;
  if (TrayIcon::isAvailable()) {
    tray = std::make_unique<TrayIcon>(*sync, window);
    window.setKeepsRunningWhenClosed(true);
    QObject::connect(tray.get(), &TrayIcon::quitRequested, &window, quit);
    QObject::connect(&window, &MainWindow::closedToBackground, &window, [&services, &notifications] {
      spawn(announceBackgroundOnce(*services.preferences, notifications));
    });
  }
  if (!options->background || !tray) window.show();

  bool startFailed = false;
  // Started from the running loop, so that a failure can end it.
  QTimer::singleShot(0, &window, [&window, &startFailed] { spawn(startApplication(&window, &startFailed)); });
  const int status = app.exec();
  return startFailed ? 1 : status;
}
