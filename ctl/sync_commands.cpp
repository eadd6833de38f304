// sync, status and activity.
#include "commands.h"
#include "console.h"
#include "core/spawn.h"
#include "progress_view.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "text_report.h"
#include "utils/file_formatters.h"

int syncCommand(const CommandContext& context) {
  {
    const ProgressView progress(context.sync, !context.options.json);
    runSync(context.sync.syncNow());
  }
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  QString text = lastRunLines(snapshot);
  if (!snapshot.lastResult.skipped.isEmpty()) {
    text += formatSkippedFiles(snapshot.lastResult.skipped, snapshot.lastResult.skipped.size()) + u'\n';
  }
  text += usageLine(snapshot.usage) + QStringLiteral("Status: ") + snapshot.statusLabel + u'\n';
  return report(context, snapshot, text);
}

int statusCommand(const CommandContext& context) {
  if (context.auth.isAuthenticated()) runSync(context.sync.refreshUsage());
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Either);
  return report(context, snapshot, statusReport(snapshot));
}

int activityCommand(const CommandContext& context) {
  const QList<FerrolynActivity>& activity = context.sync.activity();
  if (context.options.json) {
    writeOut(QString::fromStdString(activityJson(activity).dump()) + u'\n');
  } else {
    writeOut(activityLines(activity));
  }
  return 0;
}
