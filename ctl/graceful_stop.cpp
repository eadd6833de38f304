#include "graceful_stop.h"

#include "services/ferrolyn_desktop_sync_service.h"

bool fileStepFinished(const FerrolynSyncProgress& atRequest, const FerrolynSyncProgress& now) {
  using Phase = FerrolynSyncProgress::Phase;
  switch (now.phase) {
    case Phase::Listing:   // a run that has not touched a file yet
    case Phase::Scanning:  // every file of the roots before is done
      return true;
    case Phase::Saving:  // the index is written: wait for the end of the run
    case Phase::Finished:
      return false;
    case Phase::Checking:
    case Phase::Uploading:
    case Phase::Downloading:
      // Each file's step starts by counting it.
      return now.filesDone > atRequest.filesDone;
  }
  return false;
}

GracefulStop::GracefulStop(const FerrolynDesktopSyncService& sync, QObject* parent) : QObject(parent), sync_(sync) {}

void GracefulStop::request() {
  // A second request does not wait: like a killed run, it keeps nothing
  // of the file in hand.
  if (requested_) {
    finish();
    return;
  }
  requested_ = true;
  if (!sync_.syncNowActive()) {
    finish();
    return;
  }
  atRequest_ = sync_.progress();
  connect(&sync_, &FerrolynDesktopSyncService::progressChanged, this, [this] {
    if (fileStepFinished(atRequest_, sync_.progress())) finish();
  });
  // The run's last notification comes just before its guard is cleared;
  // look once it has been.
  connect(
      &sync_, &Observable::changed, this, [this] {
        if (!sync_.syncNowActive()) finish();
      },
      Qt::QueuedConnection);
}

void GracefulStop::finish() {
  if (finished_) return;
  finished_ = true;
  Q_EMIT mayStop();
}

