// Saves the screens of the running application as PNG files:
// login-light.png, login-dark.png, sync-light.png, sync-dark.png.
//
//   ferrolyn_screenshots OUTPUT_FOLDER
//
// Runs against the loopback stack named by the environment (see
// scripts/dev-stack) on a session bus of its own (dbus-run-session), where
// it plays the desktop's settings portal to switch between light and dark.
// The account it registers and the folder it syncs are new on every run.

#include <QDBusConnection>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickWindow>
#include <QUuid>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>

#include "app/ferrolyn_main.h"
#include "core/awaitables.h"
#include "core/spawn.h"
#include "fake_settings_portal.h"
#include "host/folder_access_controller.h"
#include "host/main_window.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "core/method_channel.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/channel_folder_access.h"
#include "services/service_root.h"
#include "support/temp_folder.h"

namespace {

// Values of the desktop portal's colour scheme setting. Its third value, 0 for no preference, is
// not used here, so the application is told one scheme or the other.
constexpr uint kDark = 1;
constexpr uint kLight = 2;

// Plays the user in the folder chooser: always picks the same folder.
class ChosenFolder : public DirectoryDialog {
 public:
  explicit ChosenFolder(QString path) : path_(std::move(path)) {}
  // Ignores the request and finishes at once, so no dialog opens and nothing waits for input.
  Task<std::optional<QString>> chooseDirectory(DirectoryRequest) override { co_return path_; }

 private:
  QString path_;
};

// Checks the condition about ten times a second, so 30 seconds means 300 checks. The first check
// comes before any delay, and a condition that already holds returns at once. The function object
// is taken by value, so the coroutine owns it while it is suspended.
Task<void> waitUntil(std::function<bool()> condition, int seconds) {
  for (int turn = 0; turn < seconds * 10; ++turn) {
    if (condition()) co_return;
    co_await delay(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the application did not get there in time");
}

Task<void> pause(std::chrono::milliseconds duration) { co_await delay(duration); }

// Lets bindings, the theme's colour animation and the renderer settle.
void settle() { runSync(pause(std::chrono::milliseconds(1200))); }

// The output folder must already exist, because QImage::save() does not create it. A failed grab
// gives a null image and ends the run like a failed write.
void save(QQuickWindow& window, const QString& folder, const QString& name) {
  const QImage image = window.grabWindow();
  const QString path = folder + u'/' + name + QStringLiteral(".png");
  if (image.isNull() || !image.save(path)) throw std::runtime_error(("cannot write " + path).toStdString());
  std::fprintf(stderr, "screenshots: wrote %s\n", qPrintable(path));
}

// The current argument must be the scheme the portal reports now, since the first file is named
// after it. The portal is left on the other scheme: the login pair starts light and ends dark,
// which is why the sync pair is called with kDark.
void saveBothSchemes(QQuickWindow& window, FakeSettingsPortal& portal, const QString& folder, const QString& screen,
                     uint current) {
  settle();
  save(window, folder, screen + (current == kDark ? QStringLiteral("-dark") : QStringLiteral("-light")));
  const uint other = current == kDark ? kLight : kDark;
  portal.changeColorScheme(other);
  settle();
  save(window, folder, screen + (other == kDark ? QStringLiteral("-dark") : QStringLiteral("-light")));
}

// Creates the parent folders first. If that fails, opening the file fails too and throws.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
    throw std::runtime_error(("cannot write " + path).toStdString());
  }
}

int takeScreenshots(const QString& folder) {
  // The portal is in place before the application starts, so the first scheme it can read is
  // light. It has a named bus connection of its own, apart from Qt's default one.
  FakeSettingsPortal portal(
      QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("screenshots-portal")), 2, kLight);
  if (!portal.isRegistered()) throw std::runtime_error("cannot act as the settings portal; run under dbus-run-session");

  auto channel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
  ServiceSettings settings;
  settings.dataDirectory = PreferencesStore::defaultDataDirectory();
  settings.apiBaseUrl = serviceBaseUrl();
  settings.httpTimeLimits = HttpTimeLimits::fromEnvironment();
  ServiceRoot services(settings, std::make_shared<ChannelFolderAccess>(channel, std::make_shared<OpenCommand>()));
  MainWindow window(*channel);
  window.show();
  runSync(ferrolynMain(window));
  saveBothSchemes(window, portal, folder, QStringLiteral("login"), kLight);

  // A fresh account with one folder of a few files, synchronised once.
  TempFolder files;
  const QString synced = files.file(QStringLiteral("Dokumente"));
  // The PDF and the JPEG are filler bytes of a plausible length, not readable documents.
  writeFile(synced + QStringLiteral("/Angebot Müller.pdf"), QByteArray(182000, 'a'));
  writeFile(synced + QStringLiteral("/Fotos/Sommerfest.jpg"), QByteArray(2400000, 'b'));
  writeFile(synced + QStringLiteral("/Notizen.txt"), "Einkauf, Termine, Ideen\n");
  FerrolynFolderAccessController chooser(std::make_unique<ChosenFolder>(synced));
  // Must happen before chooseFolder(). The folder access given to the services calls over this
  // same channel, and the controller registered here answers it with the fixed path.
  chooser.registerWith(*channel, &window);

  // Id128 gives 32 hex digits without braces or dashes, and the first eight go into the address,
  // as in erika.3f9c01ab. A repeated run therefore does not meet an account that already exists.
  const QString email =
      QStringLiteral("erika.%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
  if (!runSync(ferrolynAuthService()->registerWithEmailPassword(QStringLiteral("Erika Mustermann"), email,
                                                                 QStringLiteral("sommer-2026")))) {
    throw std::runtime_error(("registration failed: " + ferrolynAuthService()->errorMessage().value_or(QString()))
                                 .toStdString());
  }
  FerrolynDesktopSyncService* sync = ferrolynDesktopSyncService();
  runSync(waitUntil([sync] { return sync->initialized(); }, 30));
  runSync(sync->chooseFolder());
  // Both halves are needed: before the first pass starts nothing is syncing either, and only
  // lastSyncAt() tells that state from a finished pass.
  runSync(waitUntil([sync] { return !sync->isSyncing() && sync->lastSyncAt().has_value(); }, 120));
  // Stops here so that no picture of a failed sync is saved as the sync screen.
  if (sync->errorMessage()) throw std::runtime_error(("sync failed: " + *sync->errorMessage()).toStdString());
  saveBothSchemes(window, portal, folder, QStringLiteral("sync"), kDark);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the first window is created. The software renderer needs no GPU, so the
  // pictures can be taken on a machine without one.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Ferrolyn"));
  // Checked after the application object exists, because QGuiApplication takes Qt's own options,
  // such as -platform, out of argc and argv. What is left is the program name and the folder.
  if (argc != 2) {
    std::fprintf(stderr, "usage: ferrolyn_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  try {
    return takeScreenshots(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "screenshots: %s\n", error.what());
    return 1;
  }
}
