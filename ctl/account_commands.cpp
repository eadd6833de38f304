// login, register, reset-password and logout: the sign-in service's flows.
#include "commands.h"
#include "core/spawn.h"
#include "password_input.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"

namespace {

// A password that could not be read ends the command like a failed check.
int passwordFailure(const CommandContext& context, const QString& error) {
  CtlSnapshot snapshot = snapshotFor(context, MessageSource::SignIn);
  snapshot.errorMessage = error;
  snapshot.infoMessage.reset();
  return report(context, snapshot, {});
}

}  // namespace

int loginCommand(const CommandContext& context) {
  const PasswordInput input = readPassword(false);
  if (input.error) return passwordFailure(context, *input.error);
  runSync(context.auth.signInWithEmailPassword(context.options.email, input.password));
  return report(context, snapshotFor(context, MessageSource::SignIn), {});
}

int registerCommand(const CommandContext& context) {
  const PasswordInput input = readPassword(true);
  if (input.error) return passwordFailure(context, *input.error);
  runSync(context.auth.registerWithEmailPassword(context.options.name.value_or(QString()), context.options.email,
                                                 input.password));
  return report(context, snapshotFor(context, MessageSource::SignIn), {});
}

int resetPasswordCommand(const CommandContext& context) {
  runSync(context.auth.sendPasswordResetForEmail(context.options.email));
  return report(context, snapshotFor(context, MessageSource::SignIn), {});
}

int logoutCommand(const CommandContext& context) {
  // As the sync screen's "Abmelden": automatic syncing stops first.
  runSync(context.sync.pauseForSignOut());
  runSync(context.auth.signOut());
  return report(context, snapshotFor(context, MessageSource::SignIn), {});
}
