#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QSet>

#include <optional>

#include "host/sync_notices.h"

// Shows notices through the desktop's notification server
// (org.freedesktop.Notifications). Without a server nothing is shown and
// nothing fails.
class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifications(QDBusConnection bus, QObject* parent = nullptr);

  void show(const DesktopNotice& notice);

 Q_SIGNALS:
  // The user clicked one of this program's notifications.
  void activated();

 private Q_SLOTS:
  void onActionInvoked(uint id, const QString& action);
  void onClosed(uint id, uint reason);

 private:
  void send(const DesktopNotice& notice);

  QDBusConnection bus_;
  // Whether the server reads the body as markup; unknown until it says.
  std::optional<bool> bodyMarkup_;
  // Held until the server has said how it reads bodies.
  QList<DesktopNotice> waiting_;
  // The ids the server gave this program's notifications still shown.
  QSet<uint> shown_;
};
