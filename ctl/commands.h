#pragma once

#include <QString>

#include "command_line.h"
#include "snapshot.h"

class FerrolynAuthService;
class FerrolynDesktopSyncService;
class FerrolynUpdateService;
class PreferencesStore;

// What every command works with: the options and the started services.
struct CommandContext {
  const CtlOptions& options;
  FerrolynAuthService& auth;
  FerrolynDesktopSyncService& sync;
  FerrolynUpdateService& updates;
  // The services' own preferences: a write through a second connection
  // would look like another process's change to the next run.
  PreferencesStore& store;
};

// Whose message a command reports.
enum class MessageSource { SignIn, Sync, Either };

CtlSnapshot snapshotFor(const CommandContext& context, MessageSource source);

// Prints a command's outcome: with --json the snapshot's object only;
// otherwise `text` and the information message on standard output and the
// error message on standard error. The exit status: 1 with an error, else 0.
int report(const CommandContext& context, const CtlSnapshot& snapshot, const QString& text);

int loginCommand(const CommandContext& context);
int registerCommand(const CommandContext& context);
int resetPasswordCommand(const CommandContext& context);
int logoutCommand(const CommandContext& context);
int foldersCommand(const CommandContext& context);
int addCommand(const CommandContext& context);
int removeCommand(const CommandContext& context);
int syncCommand(const CommandContext& context);
int statusCommand(const CommandContext& context);
int watchCommand(const CommandContext& context);
int activityCommand(const CommandContext& context);
