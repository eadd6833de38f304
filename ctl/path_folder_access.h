#pragma once

#include <memory>

#include "services/folder_access.h"

class OpenCommand;

// Folder access of a program without a window: folders are named by their
// paths, so there is no chooser to show and no access to hold.
class PathFolderAccess : public FolderAccess {
 public:
  explicit PathFolderAccess(std::shared_ptr<OpenCommand> openCommand);

  // A terminal has no chooser: always answers as if the user cancelled.
  Task<std::optional<_SelectedFerrolynFolder>> chooseFolder(std::optional<QString> initialDirectory) override;
  // The path recorded in a bookmark the app made; fails with
  // FolderBookmarkError when the text is none.
  Task<QString> startAccess(QString bookmark) override;
  Task<void> stopAccess(QString path) override;
  Task<void> openFolder(QString path) override;

 private:
  std::shared_ptr<OpenCommand> openCommand_;
};
