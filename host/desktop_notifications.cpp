/*
 * Sends notices to the notification server over D-Bus without blocking, so answers arrive through
 * the event loop. The constructor first asks for the server's capabilities; show() queues notices
 * until that answer sets bodyMarkup_, and send() delivers them from then on. The id in each
 * successful reply goes into shown_, which decides whether a later click is reported as
 * activated().
 */
#include "host/desktop_notifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

QDBusMessage call(const QString& method) { return QDBusMessage::createMethodCall(kService, kPath, kInterface, method); }

}  // namespace

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // These slots are looked up by signature text at run time: changing a parameter type in one of
  // them still compiles but ends its delivery.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(onClosed(uint, uint)));
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
    const QDBusPendingReply<QStringList> reply = *answered;
    answered->deleteLater();
    // A server that cannot say takes plain text, as every server does.
    bodyMarkup_ = !reply.isError() && reply.value().contains(QStringLiteral("body-markup"));
    // bodyMarkup_ must be set before this point, because send() dereferences it. An error answer
    // also releases the queue.
    const QList<DesktopNotice> waiting = std::exchange(waiting_, {});
    for (const DesktopNotice& notice : waiting) send(notice);
  });
}

void DesktopNotifications::show(const DesktopNotice& notice) {
  // Tests whether the answer is known, not what it is: a known false goes on to send().
  if (!bodyMarkup_) {
    waiting_.append(notice);
    return;
  }
  send(notice);
}

void DesktopNotifications::send(const DesktopNotice& notice) {
  // File names may hold "<" or "&", which a markup server would read as tags.
  const QString body = *bodyMarkup_ ? notice.body.toHtmlEscaped() : notice.body;
  QDBusMessage message = call(QStringLiteral("Notify"));
  // The 0 replaces no earlier notification and the -1 leaves the display time to the server.
  // Actions come as pairs of key and label; "default" is the key onActionInvoked() compares.
  message.setArguments({QStringLiteral("Ferrolyn"), uint(0), QStringLiteral("ferrolyn"), notice.summary, body,
                        QStringList{QStringLiteral("default"), QStringLiteral("Ferrolyn öffnen")},
                        QVariantMap{{QStringLiteral("desktop-entry"), QStringLiteral("ferrolyn")}}, int(-1)});
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* answered) {
    const QDBusPendingReply<uint> reply = *answered;
    answered->deleteLater();
    if (!reply.isError()) shown_.insert(reply.value());
  });
}

void DesktopNotifications::onActionInvoked(uint id, const QString& action) {
  // The server's signal may concern another program's notification, so the id must be one recorded
  // here.
  if (action == QLatin1String("default") && shown_.contains(id)) Q_EMIT activated();
}

void DesktopNotifications::onClosed(uint id, uint) { shown_.remove(id); }
