#pragma once

#include <QObject>

#include "models/ferrolyn_sync_progress.h"

class FerrolynDesktopSyncService;

// Whether a run that was asked to stop when it reported `atRequest` may be
// left now that it reports `now`: the file in hand then is done, and the
// index is not being saved. Nothing of the run is saved when it is left, so
// the next run starts from the last complete one.
bool fileStepFinished(const FerrolynSyncProgress& atRequest, const FerrolynSyncProgress& now);

// Ends `watch` cleanly: at once when no run is active, else as soon as the
// current file's step is done or the run has ended; a second request ends
// it at once.
class GracefulStop : public QObject {
  Q_OBJECT

 public:
  explicit GracefulStop(const FerrolynDesktopSyncService& sync, QObject* parent = nullptr);

  void request();

 Q_SIGNALS:
  // Emitted once.
  void mayStop();

 private:
  void finish();

  const FerrolynDesktopSyncService& sync_;
  bool requested_ = false;
  bool finished_ = false;
  FerrolynSyncProgress atRequest_;
};
