#pragma once

#include <QString>

#include <optional>

#include "core/task.h"

// The chooser's answer: a trimmed, non-empty path and the folder's bookmark
// when the platform hands one out.
struct _SelectedFerrolynFolder {
  QString path;
  std::optional<QString> bookmark;
};

// How the sync controller reaches the user's folders: the desktop asks its
// window over the folder-access channel, the command line works on the
// paths it is given.
class FolderAccess {
 public:
  virtual ~FolderAccess() = default;

  // Lets the user pick a folder, starting in `initialDirectory` when given.
  // Nothing when the user cancelled.
  virtual Task<std::optional<_SelectedFerrolynFolder>> chooseFolder(std::optional<QString> initialDirectory) = 0;
  // Resolves `bookmark` and starts access to its folder. Yields the folder's
  // current path; fails when the bookmark cannot be resolved.
  virtual Task<QString> startAccess(QString bookmark) = 0;
  // Ends the access started for `path`. Never fails.
  virtual Task<void> stopAccess(QString path) = 0;
  // Shows the folder in the desktop's file manager. Fails when that cannot
  // be started.
  virtual Task<void> openFolder(QString path) = 0;
};
