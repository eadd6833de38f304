/*
 * Builds the services from the options and environment, initializes them, and passes them in one
 * context to the function of the chosen command. That function's result becomes the exit status.
 * An exception from any of these steps is printed to standard error and gives status 1.
 */
#include "run_command.h"

#include <QDir>
#include <QFileInfo>

#include <memory>

#include "commands.h"
#include "console.h"
#include "core/errors.h"
#include "core/spawn.h"
#include "path_folder_access.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/service_root.h"

namespace {

int dispatch(const CommandContext& context) {
  // The command must be set; main has already answered help and version, which need none.
  switch (*context.options.command) {
    case CtlCommand::Login:
      return loginCommand(context);
    case CtlCommand::Register:
      return registerCommand(context);
    case CtlCommand::ResetPassword:
      return resetPasswordCommand(context);
    case CtlCommand::Logout:
      return logoutCommand(context);
    case CtlCommand::Folders:
      return foldersCommand(context);
    case CtlCommand::Add:
      return addCommand(context);
    case CtlCommand::Remove:
      return removeCommand(context);
    case CtlCommand::Sync:
      return syncCommand(context);
    case CtlCommand::Status:
      return statusCommand(context);
    case CtlCommand::Watch:
      return watchCommand(context);
    case CtlCommand::Activity:
      return activityCommand(context);
  }
  // Reached only by a value outside the cases above; the status is the one main uses for usage
  // errors.
  return 2;
}

ServiceSettings settingsFor(const CtlOptions& options) {
  ServiceSettings settings;
  // A relative data directory is resolved against the current directory once, here, so the
  // services get an absolute path.
  settings.dataDirectory = options.dataDir ? QDir::cleanPath(QFileInfo(*options.dataDir).absoluteFilePath())
                                           : PreferencesStore::defaultDataDirectory();
  settings.apiBaseUrl = serviceBaseUrl();
  settings.httpTimeLimits = HttpTimeLimits::fromEnvironment();
  settings.transfers = FerrolynFileStore::transfersFromEnvironment();
  return settings;
}

}  // namespace

int runCommand(const CtlOptions& options) {
  try {
    // Inside the try block, so that settings that throw are reported like any other failure.
    const ServiceSettings settings = settingsFor(options);
    // Declared before the context, which is built from objects reached through it, so it is
    // destroyed after the command has returned.
    ServiceRoot services(settings, std::make_shared<PathFolderAccess>(std::make_shared<OpenCommand>()));
    // Sign-in comes first and the sync service second; both are done before any command looks at
    // their state.
    runSync(services.auth->initialize());
    runSync(services.sync->initialize());
    const CommandContext context{options, *services.auth, *services.sync, *services.update, *services.preferences};
    return dispatch(context);
  } catch (...) {
    // Settings or the preferences that cannot be used: nothing can start.
    writeErr(currentErrorText() + u'\n');
    return 1;
  }
}
