#include "run_command.h"

#include <memory>

#include "app/service_instances.h"
#include "commands.h"
#include "console.h"
#include "core/errors.h"
#include "core/spawn.h"
#include "given_folder_dialog.h"
#include "host/folder_access_controller.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"

namespace {

int dispatch(const CommandContext& context) {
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
  }
  return 2;
}

}  // namespace

int runCommand(const CtlOptions& options) {
  try {
    auto dialog = std::make_unique<GivenFolderDialog>();
    GivenFolderDialog& folderDialog = *dialog;
    FerrolynFolderAccessController folderAccess(std::move(dialog));
    folderAccess.registerWith(ferrolynFolderAccessChannel(), nullptr);

    FerrolynAuthService& auth = *ferrolynAuthService();
    runSync(auth.initialize());
    FerrolynDesktopSyncService& sync = *ferrolynDesktopSyncService();
    runSync(sync.initialize());
    PreferencesStore store(PreferencesStore::defaultDatabasePath());

    const CommandContext context{options, auth, sync, *ferrolynUpdateService(), store, folderDialog};
    return dispatch(context);
  } catch (...) {
    // Settings or the preferences that cannot be used: nothing can start.
    writeErr(currentErrorText() + u'\n');
    return 1;
  }
}
