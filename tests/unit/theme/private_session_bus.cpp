/*
 * Runs a dbus-daemon as a child process, reads its address from standard output and opens named
 * connections to it, which the destructor closes before it stops the daemon.
 */
#include "private_session_bus.h"

PrivateSessionBus::PrivateSessionBus() {
  daemon_.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
                 QStringLiteral("--print-address=1")});
  if (!daemon_.waitForStarted()) {
    error_ = QStringLiteral("dbus-daemon did not start: ") + daemon_.errorString();
    return;
  }
  // waitForReadyRead can return with part of a line, so the loop waits for a whole one. It also
  // ends on a timeout or when the daemon exits.
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead()) {
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  if (address_.isEmpty()) error_ = QStringLiteral("dbus-daemon printed no address");
}

PrivateSessionBus::~PrivateSessionBus() {
  for (const QString& name : connectionNames_) QDBusConnection::disconnectFromBus(name);
  daemon_.terminate();
  if (!daemon_.waitForFinished()) daemon_.kill();
}

QDBusConnection PrivateSessionBus::connect(const QString& name) const {
  connectionNames_ << name;
  return QDBusConnection::connectToBus(address_, name);
}
