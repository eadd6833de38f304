#include "fake_desktop.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDeadlineTimer>
#include <QMutexLocker>

QStringList FakeStatusNotifierWatcher::registeredItems() const {
  QMutexLocker lock(&mutex_);
  return items_;
}

// "/StatusNotifierItem" sent from connection ":1.42" is stored as ":1.42"; a service name is
// stored as given.
void FakeStatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
  // A bare object path names an item on the caller's own connection.
  const QString name = service.startsWith(u'/') ? message().service() : service;
  {
    QMutexLocker lock(&mutex_);
    items_.append(name);
  }
  // Sent after the lock is released, so a slot that calls registeredItems() does not meet a held
  // mutex.
  Q_EMIT StatusNotifierItemRegistered(name);
}

QList<ReceivedNotification> FakeNotificationServer::received() const {
  QMutexLocker lock(&mutex_);
  return received_;
}

uint FakeNotificationServer::Notify(const QString& appName, uint, const QString& icon, const QString& summary,
                                    const QString& body, const QStringList& actions, const QVariantMap& hints, int) {
  QMutexLocker lock(&mutex_);
  // Ids count up from 1, as 0 is not a valid notification id. The unnamed replaces-id is ignored,
  // so an update is recorded as a further entry.
  ReceivedNotification notification{uint(received_.size() + 1), appName, icon, summary, body, actions, hints};
  received_.append(notification);
  return notification.id;
}

// Qt D-Bus sends the return value first and the reference parameters after it, as one reply with
// four strings.
QString FakeNotificationServer::GetServerInformation(QString& vendor, QString& version, QString& specVersion) const {
  vendor = QStringLiteral("Test");
  version = QStringLiteral("1");
  specVersion = QStringLiteral("1.2");
  return QStringLiteral("fake");
}

FakeDesktop::FakeDesktop(bool tray, bool notifications, QStringList capabilities)
    : bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-desktop"))) {
  // Must run before the blocking calls below, which would otherwise wait forever.
  thread_.start();
  // Registered from their own thread, where their calls are answered.
  if (tray) {
    watcher_ = std::make_unique<FakeStatusNotifierWatcher>();
    watcher_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        watcher_.get(),
        [this] {
          // The object is exported before the name is claimed, so whoever sees the name finds the
          // object behind it.
          bus_.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher_.get(),
                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                  QDBusConnection::ExportAllProperties);
          bus_.registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
        },
        Qt::BlockingQueuedConnection);
  }
  if (notifications) {
    notifications_ = std::make_unique<FakeNotificationServer>(std::move(capabilities));
    notifications_->moveToThread(&thread_);
    QMetaObject::invokeMethod(
        notifications_.get(),
        [this] {
          // Slots are enough here: click() sends the signals by hand.
          bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"), notifications_.get(),
                              QDBusConnection::ExportAllSlots);
          bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
        },
        Qt::BlockingQueuedConnection);
  }
}

// The names and objects leave the bus first, so no new call arrives while the objects are being
// deleted. Unregistering one that was never set up does no harm.
FakeDesktop::~FakeDesktop() {
  bus_.unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
  bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
  bus_.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
  bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
  // Gone in their own thread, which deletes them as it finishes.
  if (watcher_) watcher_.release()->deleteLater();
  if (notifications_) notifications_.release()->deleteLater();
  // Comes after deleteLater(), so the deletions are already queued when the thread ends. The wait
  // is needed because a QThread must not be destroyed while running.
  thread_.quit();
  thread_.wait();
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-desktop"));
}

// Acts out a click on the notification's body: the "default" action, then the close with reason 2,
// dismissed by the user. The uint cast matters, since a plain int would go out as another D-Bus
// type.
void FakeDesktop::click(uint id) {
  const QString path = QStringLiteral("/org/freedesktop/Notifications");
  const QString interface = QStringLiteral("org.freedesktop.Notifications");
  QDBusMessage invoked = QDBusMessage::createSignal(path, interface, QStringLiteral("ActionInvoked"));
  invoked.setArguments({id, QStringLiteral("default")});
  bus_.send(invoked);
  QDBusMessage closed = QDBusMessage::createSignal(path, interface, QStringLiteral("NotificationClosed"));
  closed.setArguments({id, uint(2)});
  bus_.send(closed);
}

// The condition is tested before the deadline, so a success in the last pass still counts. After 5
// seconds it gives up with false.
bool spinUntil(const std::function<bool()>& done) {
  const QDeadlineTimer deadline(5000);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Calls asynchronously and spins, because the called object may live on this very thread and a
// blocking call would keep it from answering. If the wait runs out, the reply is an invalid
// message.
QDBusMessage callOverBus(const QDBusMessage& call) {
  QDBusConnection caller = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("test-caller"));
  QDBusPendingCall pending = caller.asyncCall(call);
  spinUntil([&pending] { return pending.isFinished(); });
  return pending.reply();
}
