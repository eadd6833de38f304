/*
 * Shared ending of the commands: snapshotFor reads the services' state and picks the error that
 * matters, and report prints it and derives the exit status.
 */
#include "commands.h"
#include "console.h"
#include "core/spawn.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"

CtlSnapshot snapshotFor(const CommandContext& context, MessageSource source) {
  CtlSnapshot snapshot = takeSnapshot(context.auth, context.sync);
  // Replaces the error even with an empty one, so a message left by the other service does not
  // fail this command. Either keeps takeSnapshot's choice.
  if (source == MessageSource::SignIn) snapshot.errorMessage = context.auth.errorMessage();
  if (source == MessageSource::Sync) snapshot.errorMessage = context.sync.errorMessage();
  return snapshot;
}

int report(const CommandContext& context, const CtlSnapshot& snapshot, const QString& text) {
  // With --json the text is ignored and errors go to standard output inside the object.
  if (context.options.json) {
    writeOut(QString::fromStdString(snapshotJson(snapshot).dump()) + u'\n');
  } else {
    writeOut(text);
    if (snapshot.infoMessage && !snapshot.infoMessage->trimmed().isEmpty()) writeOut(*snapshot.infoMessage + u'\n');
    if (snapshot.hasError()) writeErr(*snapshot.errorMessage + u'\n');
  }
  return snapshot.hasError() ? 1 : 0;
}
