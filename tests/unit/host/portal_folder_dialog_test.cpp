/*
 * Tests PortalFolderDialog over a real D-Bus daemon started for each test, with both ends of the
 * conversation living in this process. offerPortal() puts a scripted file chooser under the
 * portal's bus name and has to run before choose(), which opens a dialog on a second connection
 * and turns the event loop until its coroutine has an answer. The request is recorded on the
 * chooser and the answer comes back as a Response signal. Without offerPortal() nobody owns the
 * name, and the dialog turns to the FakeDirectoryDialog, whose script the fixture shares.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "fake_directory_dialog.h"
#include "host/portal_folder_dialog.h"
#include "support/temp_folder.h"

namespace {

// The desktop portal's file chooser as the test scripts it: it records the
// request and answers on the request object the way the portal does.
class FakeFileChooser : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")

 public:
  explicit FakeFileChooser(QDBusConnection bus) : bus_(std::move(bus)) {}

  // Portal response code: 0 means the user chose, 1 that the user cancelled. Like uris it is read
  // when the answer is sent, so a test sets both before it calls choose().
  uint response = 0;
  QStringList uris;
  QString title;
  QVariantMap options;

 public Q_SLOTS:
  // Qt fills in the trailing QDBusMessage itself; it is no argument of the D-Bus method and serves
  // here to learn who called.
  QDBusObjectPath OpenFile(const QString& /*parentWindow*/, const QString& requestTitle, const QVariantMap& requestOptions,
                           const QDBusMessage& call) {
    title = requestTitle;
    options = requestOptions;
    // The request path follows from the caller's unique name and its token, so the caller can
    // listen there before it calls: ":1.5" with token "t" gives ".../request/1_5/t".
    QString sender = call.service().mid(1);
    sender.replace(u'.', u'_');
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' +
                         requestOptions.value(QStringLiteral("handle_token")).toString();
    // The return value below is the method's reply, so the signal waits for the next turn of the
    // loop and goes out after it. The path is captured by value because the slot has returned by
    // then.
    QTimer::singleShot(0, this, [this, path] {
      QDBusMessage answer =
          QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
      answer << response << QVariantMap{{QStringLiteral("uris"), uris}};
      bus_.send(answer);
    });
    return QDBusObjectPath(path);
  }

 private:
  QDBusConnection bus_;
};

// A session bus of the test's own.
class PrivateBus {
 public:
  // The daemon prints its address as one line, and trimmed() takes off the line end. With --nofork
  // it stays the very process QProcess started, which the kill in the destructor relies on. If
  // nothing comes within 10 s, address_ stays empty.
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                  QStringLiteral("--print-address")});
    if (daemon_.waitForReadyRead(10000)) address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.kill();
    daemon_.waitForFinished();
  }
  // Qt keeps connections by name: a second call with the same name gives the open connection back,
  // so repeated choose() calls in one test share "client".
  QDBusConnection connect(const QString& name) const { return QDBusConnection::connectToBus(address_, name); }

 private:
  QProcess daemon_;
  QString address_;
};

struct Outcome {
  bool done = false;
  // Empty for a cancelled choice; done tells that apart from no answer yet.
  std::optional<QString> path;
};

// The request is taken by value and so lives in the coroutine, while dialog and outcome are only
// pointed to and must outlast it.
Task<void> chooseInto(PortalFolderDialog* dialog, DirectoryRequest request, Outcome* outcome) {
  outcome->path = co_await dialog->chooseDirectory(std::move(request));
  outcome->done = true;
}

class PortalFolderDialogTest : public ::testing::Test {
 protected:
  // Each test has its own daemon. Names left registered would hand the next test a connection to
  // this one's dead bus.
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
  }

  // The object is registered before the service name, so whoever sees the name also finds the
  // chooser. A failed ASSERT leaves only this helper, not the test that called it.
  void offerPortal() {
    QDBusConnection portal = bus.connect(QStringLiteral("portal"));
    ASSERT_TRUE(portal.isConnected());
    chooser = std::make_unique<FakeFileChooser>(portal);
    ASSERT_TRUE(portal.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), chooser.get(),
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  }

  std::optional<QString> choose(const std::optional<QString>& startFolder) {
    PortalFolderDialog dialog(bus.connect(QStringLiteral("client")), std::make_unique<FakeDirectoryDialog>(fallback));
    DirectoryRequest request;
    request.acceptLabel = QStringLiteral("Ordner verwenden");
    request.message = QStringLiteral("Wähle den Ordner, den Ferrolyn dauerhaft synchronisieren darf.");
    request.startFolder = startFolder;
    Outcome outcome;
    spawn(chooseInto(&dialog, request, &outcome));
    // Turning the loop here is also what lets the chooser, on the same thread, receive the call
    // and answer. The limit is 1000 rounds of 10 ms, about 10 s, after which done is still false
    // and the check below fails.
    runSync([](Outcome* o) -> Task<void> {
      for (int i = 0; i < 1000 && !o->done; ++i) co_await delay(std::chrono::milliseconds(10));
    }(&outcome));
    EXPECT_TRUE(outcome.done);
    return outcome.path;
  }

  // Declared first and so destroyed last: the daemon outlives the chooser that holds a connection
  // to it.
  PrivateBus bus;
  TempFolder temp;
  std::unique_ptr<FakeFileChooser> chooser;
  // Shared with the dialog's fallback, so a test can set the answer beforehand and read the
  // requests after the dialog is gone.
  std::shared_ptr<FakeDialogScript> fallback = std::make_shared<FakeDialogScript>();
};

TEST_F(PortalFolderDialogTest, AsksThePortalForAFolderAtTheInitialOneAndTakesItsAnswer) {
  offerPortal();
  // Umlaut and space check that the URI is turned back into the exact path.
  const QString chosen = temp.file(QStringLiteral("Über uns"));
  struct Case {
    const char* name;
    uint response;
    QStringList uris;
    std::optional<QString> expected;
  };
  // A response of 0 is not enough: a URI that names no local folder has to end like a cancel.
  const std::vector<Case> cases = {
      {"chosen", 0, {QUrl::fromLocalFile(chosen).toString()}, chosen},
      {"cancelled", 1, {}, std::nullopt},
      {"not a local folder", 0, {QStringLiteral("https://example.com/x")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chooser->response = c.response;
    chooser->uris = c.uris;
    EXPECT_EQ(choose(temp.path()), c.expected);
    EXPECT_TRUE(chooser->options.value(QStringLiteral("directory")).toBool());
    // The portal takes this path as a byte array that ends in a zero byte, not as a string.
    EXPECT_EQ(chooser->options.value(QStringLiteral("current_folder")).toByteArray(), temp.path().toUtf8() + '\0');
    EXPECT_EQ(chooser->options.value(QStringLiteral("accept_label")).toString(), QStringLiteral("Ordner verwenden"));
    EXPECT_EQ(chooser->title, QStringLiteral("Wähle den Ordner, den Ferrolyn dauerhaft synchronisieren darf."));
  }
  // Covers the cancelled and the unusable answer too: neither may open a second chooser.
  EXPECT_TRUE(fallback->requests.empty()) << "the portal answered every time";
}

TEST_F(PortalFolderDialogTest, WithoutAPortalOnTheBusOurOwnChooserAsks) {
  fallback->answer = temp.file(QStringLiteral("Belege"));
  EXPECT_EQ(choose(temp.path()), temp.file(QStringLiteral("Belege")));
  ASSERT_EQ(fallback->requests.size(), 1u);
  EXPECT_EQ(fallback->requests.front().startFolder, temp.path());
}

}  // namespace

#include "portal_folder_dialog_test.moc"
