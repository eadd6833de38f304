/*
 * Plays the desktop's end of the tray protocol: the tests put a TrayIcon on a sync service, then
 * read its properties and menu and send it clicks over D-Bus, as a panel would. The icon lives in
 * this same process, so calls go through callOverBus, which keeps the event loop free to answer
 * them. A test makes the TrayIcon first and then stores registeredItem() in `item`, the address
 * that later property and menu calls use. Status changes reach the icon and menu with a delay,
 * hence the spinning around the reads. A latch in the fake cloud's file list can hold a run in
 * progress.
 */
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QWindow>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/spawn.h"
#include "fake_desktop.h"
#include "host/tray_icon.h"
#include "unit/sync_service/sync_service_fixture.h"
#include "utils/file_formatters.h"

// Each test runs as a program of its own on a desktop of its own (see
// desktop_session.sh): Qt decides once per process whether the session
// bus has a tray.

namespace {

const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");

// One entry of the tray menu as the desktop reads it over com.canonical.dbusmenu.
struct MenuEntry {
  int id = 0;
  QVariantMap properties;
  QList<MenuEntry> children;

  // As the desktop shows it: "_x" marks x as the access key, "__" is "_".
  QString label() const {
    const QString marked = properties.value(QStringLiteral("label")).toString();
    QString shown;
    for (qsizetype i = 0; i < marked.size(); ++i) {
      // Skips the mark and takes the character after it as it is: "_Beenden" gives "Beenden" and
      // "Belege__2026" gives "Belege_2026". An underscore at the very end has nothing to mark and
      // is kept.
      if (marked[i] == u'_' && i + 1 < marked.size()) ++i;
      shown += marked[i];
    }
    return shown;
  }
  // The menu protocol leaves out properties that have their default value, so a missing "enabled"
  // means enabled.
  bool enabled() const { return properties.value(QStringLiteral("enabled"), true).toBool(); }
  // Searches depth first, starting with this entry itself, and yields the first match or null. The
  // pointer leads into this tree and owns nothing.
  const MenuEntry* find(const QString& wanted) const {
    if (label() == wanted) return this;
    for (const MenuEntry& child : children) {
      if (const MenuEntry* found = child.find(wanted)) return found;
    }
    return nullptr;
  }
};

// Reads one entry in the order it has on the wire: id, properties, then the array of children.
// Each child is wrapped in a variant that holds another structure of the same form, so the
// function calls itself for it. Every begin needs its end, or the following reads start at the
// wrong place.
MenuEntry readEntry(const QDBusArgument& argument) {
  MenuEntry entry;
  argument.beginStructure();
  argument >> entry.id >> entry.properties;
  argument.beginArray();
  while (!argument.atEnd()) {
    QDBusVariant child;
    argument >> child;
    entry.children.append(readEntry(qvariant_cast<QDBusArgument>(child.variant())));
  }
  argument.endArray();
  argument.endStructure();
  return entry;
}

// Holds the cloud's file list on its server thread until opened, so that a
// run stays in progress.
struct ListLatch {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  void wait() {
    std::unique_lock lock(mutex);
    // The predicate covers a release() that came before this wait, and wakeups without a cause.
    opened.wait(lock, [this] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    // Never set back to false: once released, later waits return at once, and a second release()
    // changes nothing.
    open = true;
    opened.notify_all();
  }
};

class TrayIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service = rig.makeService();
    runSync(service->initialize());
  }

  void TearDown() override {
    // A test that failed in the middle of a held run leaves the server thread waiting in the
    // latch. It is opened first, because the run cannot end before that, and the run has to end
    // before the members it uses are destroyed.
    latch.release();
    spinUntil([this] { return !service->syncNowActive(); });
  }

  // The item's service name once it has registered with the watcher.
  QString registeredItem() {
    EXPECT_TRUE(spinUntil([this] { return !desktop.watcher()->registeredItems().isEmpty(); }));
    const QStringList items = desktop.watcher()->registeredItems();
    // Empty when nothing registered in time; the tests assert on that before they address the
    // item.
    return items.isEmpty() ? QString() : items.first();
  }

  QVariant itemProperty(const QString& name) {
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({kItemInterface, name});
    const QDBusMessage reply = callOverBus(get);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // Get wraps the value in a D-Bus variant, which is taken off here. A reply without arguments
    // gives an invalid QVariant.
    return reply.arguments().isEmpty() ? QVariant() : qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
  }

  // The tooltip's title, where Qt puts the tooltip text.
  QString toolTipTitle() {
    const QDBusArgument argument = qvariant_cast<QDBusArgument>(itemProperty(QStringLiteral("ToolTip")));
    QString icon;
    QString title;
    QString description;
    argument.beginStructure();
    argument >> icon;
    // Read only to get past them: the title comes after the pixmaps in the structure, and a
    // QDBusArgument can only be read in order. The call moves this argument on, although it takes
    // it as const.
    readPixmaps(argument);
    argument >> title >> description;
    argument.endStructure();
    return title;
  }

  // Every size of the icon as the desktop receives it.
  QByteArray iconPixels() {
    return readPixmaps(qvariant_cast<QDBusArgument>(itemProperty(QStringLiteral("IconPixmap"))));
  }

  // An array of (width, height, pixels), each as "WxH:" and its pixels.
  static QByteArray readPixmaps(const QDBusArgument& argument) {
    QByteArray all;
    argument.beginArray();
    while (!argument.atEnd()) {
      int width = 0;
      int height = 0;
      QByteArray pixels;
      argument.beginStructure();
      argument >> width >> height >> pixels;
      argument.endStructure();
      // With the size in front, as in "22x22:", two results are equal only if the sizes and the
      // pixels both agree.
      all += QByteArray::number(width) + 'x' + QByteArray::number(height) + ':' + pixels;
    }
    argument.endArray();
    return all;
  }

  QString menuPath() { return qvariant_cast<QDBusObjectPath>(itemProperty(QStringLiteral("Menu"))).path(); }

  QDBusMessage callMenu(const QString& method, const QVariantList& arguments) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(item, menuPath(), QStringLiteral("com.canonical.dbusmenu"), method);
    call.setArguments(arguments);
    const QDBusMessage reply = callOverBus(call);
    // Not fatal: the caller gets the error reply and decides by its arguments.
    EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    return reply;
  }

  // The menu below `parent` as a desktop reads it when it opens that menu.
  MenuEntry menu(int parent = 0) {
    // Tells the item that the submenu is about to open, so that it can fill it before the layout
    // is read. The root menu, id 0, is read without this.
    if (parent != 0) callMenu(QStringLiteral("AboutToShow"), {parent});
    // A depth of -1 asks for all levels and the empty list for all properties. The answer has two
    // arguments, a revision and the layout, of which only the second is used.
    const QDBusMessage reply = callMenu(QStringLiteral("GetLayout"), {parent, -1, QStringList()});
    EXPECT_EQ(reply.arguments().size(), 2) << reply.errorMessage().toStdString();
    if (reply.arguments().size() != 2) return {};
    return readEntry(qvariant_cast<QDBusArgument>(reply.arguments().at(1)));
  }

  // Clicks `label`, in the submenu `submenu` when given, opening it first.
  void click(const QString& label, const QString& submenu = {}) {
    MenuEntry shown = menu();
    if (!submenu.isEmpty()) {
      const MenuEntry* parent = shown.find(submenu);
      ASSERT_NE(parent, nullptr) << submenu.toStdString();
      // The id is passed on before the assignment replaces the tree that `parent` points into;
      // `parent` is not used after this.
      shown = menu(parent->id);
    }
    const MenuEntry* entry = shown.find(label);
    ASSERT_NE(entry, nullptr) << label.toStdString();
    // The types have to match the method's signature: id, event name, data as a variant, and an
    // unsigned timestamp. That is why the empty string is wrapped and the zero is written as
    // uint(0).
    callMenu(QStringLiteral("Event"),
             {entry->id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), uint(0)});
  }

  void activateIcon() {
    QDBusMessage activate = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                           kItemInterface, QStringLiteral("Activate"));
    activate.setArguments({0, 0});
    callOverBus(activate);
  }

  // Starts a run that stays in progress until the latch opens.
  void startHeldRun() {
    // The handler runs on the server's thread, so blocking there leaves the event loop of the test
    // running. Once released, it answers with an empty file list.
    rig.cloud.server().handle("GET", "/api/cloud/files", [this](const RecordedRequest&) {
      latch.wait();
      return ScriptedAnswer::json(200, Json{{"files", Json::array()}});
    });
    // Spawned instead of run with runSync, which would wait for a run that ends only after the
    // latch opens.
    spawn(service->syncNow());
    ASSERT_TRUE(spinUntil([this] { return service->isSyncing(); }));
  }

  void addFolder(const QString& name) { runSync(service->addFolder(rig.folder(name))); }

  // Built first, so the watcher is on the bus before any TrayIcon exists. The icon itself is a
  // local of each test and is gone before TearDown and before the service and window it was given.
  FakeDesktop desktop{true, false};
  SyncServiceRig rig;
  std::unique_ptr<FerrolynDesktopSyncService> service;
  QWindow window;
  ListLatch latch;
  QString item;
};

TEST_F(TrayIconTest, RegistersWithTheWatcherAndShowsTheControllersStatusAsIconAndToolTip) {
  ASSERT_TRUE(TrayIcon::isAvailable());
  rig.signedIn = false;
  runSync(service->syncNow());
  TrayIcon tray(*service, window);
  item = registeredItem();
  ASSERT_FALSE(item.isEmpty());

  std::map<QString, QByteArray> iconOf;
  const auto shows = [&](const QString& label) {
    ASSERT_EQ(service->statusLabel(), label);
    // The line break after the label makes it match the whole first line of the tooltip. The icon
    // is fetched only after this text has arrived. A failed ASSERT leaves just this lambda, and
    // the test goes on.
    ASSERT_TRUE(spinUntil([&] { return toolTipTitle().startsWith(QStringLiteral("Ferrolyn: ") + label + u'\n'); }))
        << toolTipTitle().toStdString();
    iconOf[label] = iconPixels();
    EXPECT_FALSE(iconOf[label].isEmpty()) << label.toStdString();
  };

  shows(QStringLiteral("Nicht angemeldet"));
  EXPECT_TRUE(toolTipTitle().endsWith(QStringLiteral("\nLetzter Sync: Noch nicht synchronisiert")))
      << toolTipTitle().toStdString();
  rig.signedIn = true;
  runSync(service->refreshUsage());
  shows(QStringLiteral("Ordner auswählen"));
  addFolder(QStringLiteral("Dokumente"));
  shows(QStringLiteral("Aktuell"));
  EXPECT_TRUE(toolTipTitle().endsWith(QStringLiteral("\nLetzter Sync: ") + formatDateTime(rig.now)))
      << toolTipTitle().toStdString();
  // Copied because the second shows("Aktuell") below overwrites the entry; the last check compares
  // the two.
  const QByteArray syncedBefore = iconOf[QStringLiteral("Aktuell")];

  rig.cloud.server().queueAnswer("GET", "/api/cloud/files", ScriptedAnswer::json(500, Json{{"error", "kaputt"}}));
  runSync(service->syncNow());
  shows(QStringLiteral("Fehler"));
  startHeldRun();
  shows(QStringLiteral("Synchronisiert gerade"));
  latch.release();
  ASSERT_TRUE(spinUntil([this] { return !service->syncNowActive(); }));
  shows(QStringLiteral("Aktuell"));
  runSync(service->pauseForSignOut());
  shows(QStringLiteral("Pausiert"));

  // Five states, five icons; nothing syncs without a folder either.
  const QStringList five = {QStringLiteral("Aktuell"), QStringLiteral("Synchronisiert gerade"), QStringLiteral("Fehler"),
                            QStringLiteral("Pausiert"), QStringLiteral("Nicht angemeldet")};
  for (const QString& a : five) {
    for (const QString& b : five) {
      if (a != b) {
        // Compares every pair of different states, so a state added to the list is checked against
        // all the others.
        EXPECT_NE(iconOf[a], iconOf[b]) << a.toStdString() << " / " << b.toStdString();
      }
    }
  }
  // Shares the icon of the paused state, which is why it is missing from the list of five.
  EXPECT_EQ(iconOf[QStringLiteral("Ordner auswählen")], iconOf[QStringLiteral("Pausiert")]);
  EXPECT_EQ(iconOf[QStringLiteral("Aktuell")], syncedBefore);
}

TEST_F(TrayIconTest, TheMenuActsOnTheControllerAndTheWindow) {
  // The two names contain the characters that mark an access key in Qt menus ("&") and in the
  // D-Bus menu ("_"). Both have to come out unchanged as labels.
  addFolder(QStringLiteral("Rock & Roll"));
  addFolder(QStringLiteral("Belege_2026"));
  TrayIcon tray(*service, window);
  QSignalSpy quitRequests(&tray, &TrayIcon::quitRequested);
  item = registeredItem();
  ASSERT_FALSE(item.isEmpty());

  MenuEntry shown = menu();
  QStringList labels;
  for (const MenuEntry& entry : shown.children) {
    // Separators are entries of the layout too, told apart by their "type", and would add empty
    // labels.
    if (entry.properties.value(QStringLiteral("type")).toString() != QLatin1String("separator")) labels << entry.label();
  }
  EXPECT_EQ(labels, (QStringList{QStringLiteral("Ferrolyn öffnen"), QStringLiteral("Jetzt synchronisieren"),
                                 QStringLiteral("Ordner öffnen"), QStringLiteral("Beenden")}));
  const MenuEntry* folders = shown.find(QStringLiteral("Ordner öffnen"));
  ASSERT_NE(folders, nullptr);
  QStringList folderLabels;
  for (const MenuEntry& entry : menu(folders->id).children) folderLabels << entry.label();
  EXPECT_EQ(folderLabels, (QStringList{QStringLiteral("Rock & Roll"), QStringLiteral("Belege_2026")}));

  // "Jetzt synchronisieren" starts a run, and is not offered while one runs.
  const int runsBefore = rig.engineRuns();
  EXPECT_TRUE(menu().find(QStringLiteral("Jetzt synchronisieren"))->enabled());
  startHeldRun();
  // Spins, because the change of status reaches the menu only through the event loop.
  EXPECT_TRUE(spinUntil([this] { return !menu().find(QStringLiteral("Jetzt synchronisieren"))->enabled(); }));
  latch.release();
  ASSERT_TRUE(spinUntil([this] { return !service->syncNowActive(); }));
  EXPECT_TRUE(spinUntil([this] { return menu().find(QStringLiteral("Jetzt synchronisieren"))->enabled(); }));
  click(QStringLiteral("Jetzt synchronisieren"));
  // Two more than before: the held run and the one started by the click. Waiting for the run to
  // end as well keeps it from overlapping the steps below.
  EXPECT_TRUE(spinUntil([&] { return rig.engineRuns() == runsBefore + 2 && !service->syncNowActive(); }));

  click(QStringLiteral("Rock & Roll"), QStringLiteral("Ordner öffnen"));
  // Compares the whole record, so opening a second folder or the wrong one fails too.
  EXPECT_TRUE(spinUntil([&] { return rig.openCommand->ran == QStringList{rig.folder(QStringLiteral("Rock & Roll"))}; }))
      << rig.openCommand->ran.join(u',').toStdString();

  EXPECT_FALSE(window.isVisible());
  click(QStringLiteral("Ferrolyn öffnen"));
  EXPECT_TRUE(spinUntil([this] { return window.isVisible(); }));
  // Checked just before "Beenden", so that the one request counted below can only come from that
  // click.
  EXPECT_TRUE(quitRequests.isEmpty());
  click(QStringLiteral("Beenden"));
  EXPECT_TRUE(spinUntil([&] { return quitRequests.size() == 1; }));

  // Signed out, there is nothing to synchronise.
  rig.signedIn = false;
  // This run fails for want of a sign-in, and that is how the service's status changes to signed
  // out.
  runSync(service->syncNow());
  EXPECT_TRUE(spinUntil([this] { return !menu().find(QStringLiteral("Jetzt synchronisieren"))->enabled(); }));
}

TEST_F(TrayIconTest, AFolderListChangeReachesTheMenuAndAnEmptyListIsNotOffered) {
  TrayIcon tray(*service, window);
  item = registeredItem();
  ASSERT_FALSE(item.isEmpty());
  // Without folders the entry is still in the menu, only disabled.
  EXPECT_FALSE(menu().find(QStringLiteral("Ordner öffnen"))->enabled());
  addFolder(QStringLiteral("Belege"));
  EXPECT_TRUE(spinUntil([this] {
    const MenuEntry* folders = menu().find(QStringLiteral("Ordner öffnen"));
    if (!folders->enabled()) return false;
    const MenuEntry opened = menu(folders->id);
    return opened.children.size() == 1 && opened.children.first().label() == "Belege";
  }));
}

TEST_F(TrayIconTest, ClickingTheIconShowsTheWindowAndClickingAgainHidesIt) {
  TrayIcon tray(*service, window);
  item = registeredItem();
  ASSERT_FALSE(item.isEmpty());
  activateIcon();
  // Waits for each click to take effect, since the next one reverses whatever state the window is
  // in.
  EXPECT_TRUE(spinUntil([this] { return window.isVisible(); }));
  activateIcon();
  EXPECT_TRUE(spinUntil([this] { return !window.isVisible(); }));
  activateIcon();
  EXPECT_TRUE(spinUntil([this] { return window.isVisible(); }));
}

TEST(NoTray, WithoutAWatcherOnTheBusOrAnXEmbedTrayThereIsNone) {
  // The bus is there and has a notification server, but no watcher, so the answer rests on the
  // missing tray and not on a missing bus.
  FakeDesktop desktop(false, true);
  EXPECT_FALSE(TrayIcon::isAvailable());
}

}  // namespace
