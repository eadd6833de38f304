#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlEngine>

#include "host/directory_dialog.h"

// The folder chooser of Qt Quick Dialogs: the platform's native one where the
// platform theme offers it (GTK, xdg desktop portal), otherwise Qt's own,
// which is drawn inside a Qt Quick window.
class QuickFolderDialog : public QObject, public DirectoryDialog {
  Q_OBJECT

 public:
  // `engine` creates the dialogs and must outlive every open one.
  explicit QuickFolderDialog(QQmlEngine& engine, QObject* parent = nullptr);

  // While open, the dialog is a child of this object named "folderDialog".
  Task<std::optional<QString>> chooseDirectory(DirectoryRequest request) override;

 private:
  QQmlEngine& engine_;
};
