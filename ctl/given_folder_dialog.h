#pragma once

#include <QString>

#include <optional>

#include "host/directory_dialog.h"

// The folder chooser of a program without a screen: it "chooses" the folder
// named on the command line, once, so that adding a folder takes the same
// path through the host's folder access as choosing it in the app.
class GivenFolderDialog : public DirectoryDialog {
 public:
  void give(QString path) { path_ = std::move(path); }

  Task<std::optional<QString>> chooseDirectory(DirectoryRequest) override {
    co_return std::exchange(path_, std::nullopt);
  }

 private:
  std::optional<QString> path_;
};
