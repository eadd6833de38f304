#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

// One program per data folder: the first start holds a lock and listens on
// a local socket in the runtime folder; a later start finds the lock taken,
// asks the holder through the socket to show its window, and ends.
class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const QString& dataDirectory, QObject* parent = nullptr);

  // True when this process is the one instance from now on; false when
  // another one runs and was asked to show its window. A runtime folder
  // that takes no lock leaves every start on its own (true).
  bool claim();

  const QString& socketPath() const { return socketPath_; }

 Q_SIGNALS:
  // A later start asked for the window.
  void showRequested();

 private:
  bool askHolderToShow();

  QString socketPath_;
  QLockFile lock_;
  QLocalServer server_;
};
