#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>

// The desktop's StatusNotifierWatcher as a tray host runs it: items register
// by service name; a host is registered.
class FakeStatusNotifierWatcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  QStringList registeredItems() const;
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service);
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  mutable QMutex mutex_;
  QStringList items_;
};

// One Notify call as the server received it.
struct ReceivedNotification {
  uint id = 0;
  QString appName;
  QString icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
};

// The desktop's notification server: records what it is asked to show.
class FakeNotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit FakeNotificationServer(QStringList capabilities) : capabilities_(std::move(capabilities)) {}
  QList<ReceivedNotification> received() const;

 public Q_SLOTS:
  uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout);
  QStringList GetCapabilities() const { return capabilities_; }
  void CloseNotification(uint) {}
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) const;

 private:
  QStringList capabilities_;
  mutable QMutex mutex_;
  QList<ReceivedNotification> received_;
};

// The desktop's side of the session bus, served from a thread of its own so
// that the program's blocking calls to it are answered while the test's
// thread waits in them.
class FakeDesktop {
 public:
  // Offers a tray when `tray`, a notification server when `notifications`.
  FakeDesktop(bool tray, bool notifications, QStringList capabilities = {QStringLiteral("actions")});
  ~FakeDesktop();

  FakeStatusNotifierWatcher* watcher() const { return watcher_.get(); }
  FakeNotificationServer* notifications() const { return notifications_.get(); }
  // The user clicks the notification `id`.
  void click(uint id);

 private:
  QThread thread_;
  QDBusConnection bus_;
  std::unique_ptr<FakeStatusNotifierWatcher> watcher_;
  std::unique_ptr<FakeNotificationServer> notifications_;
};

// Calls a method of another program on the session bus without blocking
// this thread's event loop (which may have to answer the call).
QDBusMessage callOverBus(const QDBusMessage& call);
// Runs the event loop until `done` holds; false after five seconds.
bool spinUntil(const std::function<bool()>& done);
