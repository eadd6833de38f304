#include "host/main_window.h"

#include <QEvent>

#include <QDBusConnection>

#include "host/portal_folder_dialog.h"
#include "host/quick_folder_dialog.h"

MainWindow::MainWindow(MethodChannel& folderAccessChannel, QWindow* parent)
    : QQuickView(parent),
      folderAccessController_(std::make_unique<FerrolynFolderAccessController>(
          std::make_unique<PortalFolderDialog>(QDBusConnection::sessionBus(),
                                               std::make_unique<QuickFolderDialog>(*engine())))) {
  setTitle(QStringLiteral("Ferrolyn"));
  setMinimumSize(kMinimumSize);
  resize(kInitialSize);
  // The root view follows the window, never the other way round.
  setResizeMode(QQuickView::SizeRootObjectToView);

  // Only the folder chooser needs this window's engine, and it comes with
  // the controller.
  folderAccessController_->registerWith(folderAccessChannel, this);
}

MainWindow::~MainWindow() = default;

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window only hides: the program decides when it ends, after the run
  // in hand has stopped.
  event->ignore();
  hide();
  if (keepsRunningWhenClosed_) {
    Q_EMIT closedToBackground();
  } else {
    Q_EMIT quitRequested();
  }
}
