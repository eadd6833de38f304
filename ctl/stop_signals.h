#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

// Turns SIGINT and SIGTERM into a Qt signal on the event loop. The handler
// only writes a byte into a pipe (all a signal handler may safely do); the
// loop reads it and emits stopRequested once per signal, with the signal's
// number. One instance at a time.
class StopSignals : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;

 Q_SIGNALS:
  void stopRequested(int signalNumber);

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};
