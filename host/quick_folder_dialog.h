#pragma once

#include <QObject>
#include <QQmlEngine>

#include "host/directory_dialog.h"

// Our own folder chooser, drawn with Qt Quick in a window of its own: for
// desktops where no portal answers.
class QuickFolderDialog : public QObject, public DirectoryDialog {
  Q_OBJECT

 public:
  // `engine` creates the dialogs and must outlive every open one.
  explicit QuickFolderDialog(QQmlEngine& engine, QObject* parent = nullptr);

  // While open, the chooser window is a child of this object named
  // "folderDialog".
  Task<std::optional<QString>> chooseDirectory(DirectoryRequest request) override;

 private:
  QQmlEngine& engine_;
};
