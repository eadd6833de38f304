#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

// A message bus of its own for one test, so that tests never touch the
// desktop's session bus.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();

  bool isRunning() const { return !address_.isEmpty(); }
  QString startError() const { return error_; }
  // A new connection to the bus under the given name.
  QDBusConnection connect(const QString& name) const;

 private:
  QProcess daemon_;
  QString address_;
  QString error_;
  mutable QStringList connectionNames_;
};
