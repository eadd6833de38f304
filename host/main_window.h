#pragma once

#include <QQuickView>
#include <QSize>

#include <memory>

#include "host/folder_access_controller.h"

// The program's one window. Its engine runs the application's screens, and
// its folder-access controller answers the application's folder-access
// channel for as long as the window lives. Closing the window ends the
// program.
class MainWindow : public QQuickView {
  Q_OBJECT

 public:
  // The frame the window opens with; installing the content keeps it.
  static constexpr QSize kInitialSize{1120, 780};
  static constexpr QSize kMinimumSize{860, 600};

  // The window's folder-access controller answers `folderAccessChannel`.
  explicit MainWindow(MethodChannel& folderAccessChannel, QWindow* parent = nullptr);
  ~MainWindow() override;

  FerrolynFolderAccessController& folderAccessController() { return *folderAccessController_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<FerrolynFolderAccessController> folderAccessController_;
};
