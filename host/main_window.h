#pragma once

#include <QQuickView>
#include <QSize>

#include <memory>

#include "host/folder_access_controller.h"

// The program's one window. Its engine runs the application's screens, and
// its folder-access controller answers the application's folder-access
// channel for as long as the window lives. Closing it hides it; the program
// ends then only when it has no tray icon to come back from.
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

  // Whether closing the window leaves the program running (there is a tray).
  void setKeepsRunningWhenClosed(bool keepsRunning) { keepsRunningWhenClosed_ = keepsRunning; }

 Q_SIGNALS:
  // Closed while the program keeps running.
  void closedToBackground();
  // Closed, and the program is to end.
  void quitRequested();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<FerrolynFolderAccessController> folderAccessController_;
  bool keepsRunningWhenClosed_ = false;
};
