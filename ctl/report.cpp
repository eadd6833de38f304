#include "commands.h"
#include "console.h"
#include "core/spawn.h"
#include "last_sync_record.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"

CtlSnapshot snapshotFor(const CommandContext& context, MessageSource source) {
  const std::optional<LastSync> recorded = runSync(loadLastSync(context.store));
  CtlSnapshot snapshot = takeSnapshot(context.auth, context.sync, recorded);
  if (source == MessageSource::SignIn) snapshot.errorMessage = context.auth.errorMessage();
  if (source == MessageSource::Sync) snapshot.errorMessage = context.sync.errorMessage();
  return snapshot;
}

int report(const CommandContext& context, const CtlSnapshot& snapshot, const QString& text) {
  if (context.options.json) {
    writeOut(QString::fromStdString(snapshotJson(snapshot).dump()) + u'\n');
  } else {
    writeOut(text);
    if (snapshot.infoMessage && !snapshot.infoMessage->trimmed().isEmpty()) writeOut(*snapshot.infoMessage + u'\n');
    if (snapshot.hasError()) writeErr(*snapshot.errorMessage + u'\n');
  }
  return snapshot.hasError() ? 1 : 0;
}

void recordLastSync(const CommandContext& context) {
  const std::optional<DateTime>& at = context.sync.lastSyncAt();
  if (!at) return;
  runSync(saveLastSync(context.store, LastSync{context.sync.lastResult(), *at}));
}
