#pragma once

#include <QDir>
#include <QString>

#include <optional>
#include <utility>

#include "host/directory_dialog.h"

// The folder chooser of a program without a screen: it "chooses" the folder
// named on the command line, once, so that adding a folder takes the same
// path through the host's folder access as choosing it in the app.
class GivenFolderDialog : public DirectoryDialog {
 public:
  // An absolute path.
  void give(QString path) { path_ = std::move(path); }

  Task<std::optional<QString>> chooseDirectory(DirectoryRequest) override {
    // The app's chooser lets the user create the folder; so does this. A
    // folder that cannot be created fails in the host's bookmark step.
    if (path_) QDir().mkpath(*path_);
    co_return std::exchange(path_, std::nullopt);
  }

 private:
  std::optional<QString> path_;
};
