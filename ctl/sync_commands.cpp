// sync, status and activity.
#include "commands.h"
#include "console.h"
#include "core/spawn.h"
#include "progress_view.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "stop_signals.h"
#include "text_report.h"
#include "utils/file_formatters.h"

namespace {

const QString kStoppedText =
    QStringLiteral("Synchronisierung angehalten. Was schon übertragen war, ist gespeichert; der nächste Sync macht dort weiter.");

}  // namespace

int syncCommand(const CommandContext& context) {
  // 0 means that no signal has come; the first one sets the exit status below.
  int stopSignal = 0;
  {
    // Lives only in this block. The view declared after it goes first and clears its line, then
    // the signals get their default action back, so Ctrl+C ends the program while it reports.
    const StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &context.sync, [&](int signalNumber) {
      // Keeps the first signal but passes each one on: SIGINT followed by SIGTERM asks the service
      // to stop twice and still counts as SIGINT.
      if (stopSignal == 0) stopSignal = signalNumber;
      context.sync.requestStop();
    });
    const ProgressView progress(context.sync, !context.options.json);
    runSync(context.sync.syncNow());
  }
  // The service decides whether the run was stopped, not stopSignal: a signal that comes too late
  // leaves a completed run reported as complete.
  if (context.sync.lastRunStopped()) {
    CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
    snapshot.infoMessage = kStoppedText;
    // The status returned by report is dropped on purpose, since a stopped run has its own.
    report(context, snapshot, QStringLiteral("Status: ") + snapshot.statusLabel + u'\n');
    // As a shell reports a program ended by that signal.
    return 128 + stopSignal;
  }
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  QString text = lastRunLines(snapshot);
  // An empty list adds nothing, so an ordinary run prints no blank line here.
  if (!snapshot.lastResult.skipped.isEmpty()) {
    text += formatSkippedFiles(snapshot.lastResult.skipped, snapshot.lastResult.skipped.size()) + u'\n';
  }
  if (!snapshot.lastResult.conflicts.isEmpty()) {
    text += formatConflicts(snapshot.lastResult.conflicts, snapshot.lastResult.conflicts.size()) + u'\n';
  }
  text += usageLine(snapshot.usage) + QStringLiteral("Status: ") + snapshot.statusLabel + u'\n';
  return report(context, snapshot, text);
}

int statusCommand(const CommandContext& context) {
  // Usage is fetched for this report only when signed in; otherwise the snapshot is taken from the
  // state already loaded.
  if (context.auth.isAuthenticated()) runSync(context.sync.refreshUsage());
  // Either lets an error of the sync service or, failing that, of sign-in decide the exit status.
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Either);
  return report(context, snapshot, statusReport(snapshot));
}

// Prints the list the service already holds and bypasses report, so no service message appears and
// the status is 0 even for an empty list.
int activityCommand(const CommandContext& context) {
  const QList<FerrolynActivity>& activity = context.sync.activity();
  if (context.options.json) {
    writeOut(QString::fromStdString(activityJson(activity).dump()) + u'\n');
  } else {
    writeOut(activityLines(activity));
  }
  return 0;
}
