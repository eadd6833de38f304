#include "progress_view.h"

#include "console.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "text_report.h"

namespace {

// Byte counts move many times a second; the line follows them this often.
constexpr qint64 kRedrawMilliseconds = 100;

const QString kClearLine = QStringLiteral("\r\x1b[K");

}  // namespace

ProgressView::ProgressView(const FerrolynDesktopSyncService& sync, bool enabled) : sync_(sync) {
  if (!enabled || !stdoutIsTerminal()) return;
  connect(&sync, &FerrolynDesktopSyncService::progressChanged, this, &ProgressView::draw);
}

ProgressView::~ProgressView() {
  if (drawn_) writeOut(kClearLine);
}

void ProgressView::draw() {
  const FerrolynSyncProgress& progress = sync_.progress();
  const bool transferStep = progress.bytesTotal >= 0 && progress.bytesDone > 0;
  if (drawn_ && transferStep && sinceDrawn_.elapsed() < kRedrawMilliseconds) return;
  // One column short of the width: writing the last column wraps on some terminals.
  writeOut(kClearLine + progressLine(progress, terminalWidth() - 1));
  drawn_ = true;
  sinceDrawn_.restart();
}
