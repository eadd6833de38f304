#pragma once

#include <memory>

#include "services/folder_access.h"

class MethodChannel;
class OpenCommand;

// Folder access through the window's folder-access channel; the file
// manager is started with the system's open command.
class ChannelFolderAccess : public FolderAccess {
 public:
  ChannelFolderAccess(std::shared_ptr<MethodChannel> channel, std::shared_ptr<OpenCommand> openCommand);

  Task<std::optional<_SelectedFerrolynFolder>> chooseFolder(std::optional<QString> initialDirectory) override;
  Task<QString> startAccess(QString bookmark) override;
  Task<void> stopAccess(QString path) override;
  Task<void> openFolder(QString path) override;

 private:
  std::shared_ptr<MethodChannel> channel_;
  std::shared_ptr<OpenCommand> openCommand_;
};
