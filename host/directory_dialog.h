#pragma once

#include <QPointer>
#include <QString>
#include <QWindow>

#include <optional>

#include "core/task.h"

// What the folder-access controller asks of the platform's folder chooser.
struct DirectoryRequest {
  QString acceptLabel;
  QString message;
  bool canCreateFolders = true;
  // The folder to start in; the chooser's own default place when absent.
  std::optional<QString> startFolder;
  // The window the chooser belongs to; when gone, the chooser is modal for
  // the whole application.
  QPointer<QWindow> parent;
};

// The platform's folder chooser. Tests answer it themselves.
class DirectoryDialog {
 public:
  virtual ~DirectoryDialog() = default;

  // The local path of the folder the user chose, or nothing when the user
  // cancelled or confirmed without a folder.
  virtual Task<std::optional<QString>> chooseDirectory(DirectoryRequest request) = 0;
};
