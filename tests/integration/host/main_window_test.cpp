/*
 * Drives the main window together with the services behind it in a temporary home, drawn by the
 * software renderer. The suite sets the environment first and then builds one channel and one
 * ServiceRoot, which the tests share; each test makes its own MainWindow on that channel. Where
 * the end of the program is the point, a test runs the event loop and reads from its exit status
 * what ended it.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "app/ferrolyn_main.h"
#include "core/method_channel.h"
#include "core/spawn.h"
#include "host/main_window.h"
#include "host/termination_signals.h"
#include "screens/screen_services.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "services/channel_folder_access.h"
#include "services/ferrolyn_auth_service.h"
#include "services/service_root.h"
#include "support/temp_folder.h"
#include "theme/ferrolyn_theme.h"

namespace {

// The services are the real ones, built as the program builds them: home,
// configuration and data move to a temporary folder first, and the loopback
// stack's settings are dropped, so the identity provider finds no
// configuration and nothing leaves the machine.
class MainWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new TempFolder;
    // The environment has to be complete before defaultDataDirectory() and ServiceRoot are used
    // further down.
    qputenv("HOME", home->path().toUtf8());
    qputenv("XDG_CONFIG_HOME", home->file(QStringLiteral("config")).toUtf8());
    qputenv("XDG_DATA_HOME", home->file(QStringLiteral("data")).toUtf8());
    qputenv("FERROLYN_DATA_DIR", home->file(QStringLiteral("data/ferrolyn")).toUtf8());
    for (const char* name : {"FERROLYN_API_BASE_URL", "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      qunsetenv(name);
    }
    // Has to come before the first QQuickWindow is made; Qt Quick settles on its renderer then.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    channel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
    ServiceSettings settings;
    settings.dataDirectory = PreferencesStore::defaultDataDirectory();
    settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
    services = new ServiceRoot(settings, std::make_shared<ChannelFolderAccess>(channel, std::make_shared<OpenCommand>()));
  }

  static void TearDownTestSuite() {
    // The services go before the channel, because the folder access they were given holds a share
    // of it.
    delete services;
    channel.reset();
  }

  // Runs the event loop until the program would end, or fails after a
  // while; yields the loop's exit status.
  static int runEventLoop() {
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // 99 differs from the 0 that the tests exit with, so a loop that nobody ended within 20
    // seconds fails the comparison instead of hanging.
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    return QCoreApplication::exec();
  }

  static MethodValue callChannel(const QString& method, MethodValue arguments) {
    // A failing call comes out of here as an exception, which the tests catch.
    return runSync(channel->invokeMethod(method, std::move(arguments)));
  }

  // Only declared empty here and filled in SetUpTestSuite, since the services must not be built
  // before the environment is set.
  static inline TempFolder* home = nullptr;
  static inline std::shared_ptr<MethodChannel> channel;
  static inline ServiceRoot* services = nullptr;
};

TEST_F(MainWindowTest, ShowsTheRootViewOnceTheSignInStateIsKnownAndKeepsItsFrame) {
  MainWindow window(*channel);
  window.show();
  ASSERT_EQ(window.size(), MainWindow::kInitialSize);
  // Showing the window does not create the root view; that happens in the course of
  // ferrolynMain().
  EXPECT_EQ(window.rootObject(), nullptr);

  runSync(ferrolynMain(window));

  EXPECT_TRUE(ferrolynAuthService()->isInitialized());
  EXPECT_EQ(ferrolynAuthService()->currentUser(), nullptr);
  QQuickItem* root = window.rootObject();
  ASSERT_NE(root, nullptr) << window.errors().size();
  // Only the beginning is compared, because the QML engine adds a suffix of its own to the class
  // names of QML types.
  EXPECT_TRUE(QString::fromLatin1(root->metaObject()->className()).startsWith(QLatin1String("FerrolynDesktopApp")))
      << root->metaObject()->className();
  EXPECT_EQ(window.title(), QStringLiteral("Ferrolyn"));
  EXPECT_EQ(window.size(), MainWindow::kInitialSize);
  EXPECT_EQ(window.minimumSize(), MainWindow::kMinimumSize);
  EXPECT_EQ(root->size(), QSizeF(MainWindow::kInitialSize));
  EXPECT_EQ(window.color(), screenTheme(window.engine())->windowBackground());

  // The root view follows a window the user resizes.
  const QSize larger(1300, 900);
  window.resize(larger);
  // The new size reaches the root view through events, which nothing else processes here.
  QCoreApplication::processEvents();
  EXPECT_EQ(root->size(), QSizeF(larger));
}

TEST_F(MainWindowTest, AnswersTheFolderAccessChannelWhileItLives) {
  auto window = std::make_unique<MainWindow>(*channel);
  EXPECT_EQ(callChannel(QStringLiteral("stopAccessingBookmark"), MethodMap{{"path", QStringLiteral("/nirgends")}}),
            MethodValue());
  try {
    callChannel(QStringLiteral("startAccessingBookmark"), MethodMap{{"bookmark", QStringLiteral("kein base64!")}});
    // Reached only if the call above did not throw.
    ADD_FAILURE() << "a broken bookmark was accepted";
  } catch (const PlatformException& error) {
    EXPECT_EQ(error.code(), QStringLiteral("bookmark_missing"));
  }
  EXPECT_THROW(callChannel(QStringLiteral("renameFolder"), MethodMap{}), MissingPluginException);

  window.reset();
  // The same method was answered while the window lived, so this shows that destroying the window
  // takes its handler off the channel.
  EXPECT_THROW(callChannel(QStringLiteral("stopAccessingBookmark"), MethodMap{}), MissingPluginException);
}

TEST_F(MainWindowTest, ClosingTheWindowWithoutATrayHidesItAndAsksToEndTheProgram) {
  MainWindow window(*channel);
  QSignalSpy quitRequests(&window, &MainWindow::quitRequested);
  QSignalSpy background(&window, &MainWindow::closedToBackground);
  window.show();
  // Closes from inside the loop: an exit() called before exec() has started would have no effect,
  // and the loop would run until the watchdog.
  QTimer::singleShot(0, &window, [&window] { window.close(); });
  // Connected after the spy, so the request is counted before the loop is told to end.
  QObject::connect(&window, &MainWindow::quitRequested, [] { QCoreApplication::exit(0); });
  EXPECT_EQ(runEventLoop(), 0);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(quitRequests.size(), 1);
  EXPECT_TRUE(background.isEmpty());
}

TEST_F(MainWindowTest, ClosingTheWindowWithATrayOnlyHidesIt) {
  MainWindow window(*channel);
  window.setKeepsRunningWhenClosed(true);
  QSignalSpy quitRequests(&window, &MainWindow::quitRequested);
  QSignalSpy background(&window, &MainWindow::closedToBackground);
  window.show();
  window.close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(background.size(), 1);
  EXPECT_TRUE(quitRequests.isEmpty());
  // It comes back as it was.
  window.show();
  EXPECT_TRUE(window.isVisible());
  // Hiding keeps the window object and its size, so showing it again needs no new setup.
  EXPECT_EQ(window.size(), MainWindow::kInitialSize);
}

TEST_F(MainWindowTest, ATerminationSignalTakesTheWayOutItIsGiven) {
  MainWindow window(*channel);
  window.show();
  int ends = 0;
  onTerminationSignals(window, [&ends] {
    ++ends;
    QCoreApplication::exit(0);
  });
  // Raised once the loop runs, so that the handler's exit() finds a loop to end. Without a handler
  // SIGTERM would end the whole test program.
  QTimer::singleShot(0, [] { std::raise(SIGTERM); });
  EXPECT_EQ(runEventLoop(), 0);
  // Together with the status 0 this shows that the given function ended the loop, and that one
  // signal called it once.
  EXPECT_EQ(ends, 1);
}

}  // namespace
