#pragma once

#include <QMenu>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>

class FerrolynDesktopSyncService;
class QAction;
class QWindow;

// The program's icon in the desktop's tray (a StatusNotifierItem where the
// desktop has a watcher): the sync controller's status as icon and tooltip,
// its menu, and a click that shows or hides the window.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  TrayIcon(FerrolynDesktopSyncService& sync, QWindow& window, QObject* parent = nullptr);

  // Whether the desktop shows tray icons at all (a StatusNotifierWatcher on
  // the session bus or an XEmbed tray).
  static bool isAvailable();
  // The icon for a status label of the sync controller.
  static QString iconFileFor(const QString& statusLabel);

 Q_SIGNALS:
  // "Beenden" was chosen.
  void quitRequested();

 private:
  void follow();
  void showFolders(const QStringList& paths);
  void toggleWindow();

  FerrolynDesktopSyncService& sync_;
  QWindow& window_;
  QMenu menu_;
  QMenu folders_;
  // Whether the desktop reads the menu over D-Bus (com.canonical.dbusmenu).
  bool overDBus_ = false;
  QAction* syncNow_ = nullptr;
  QSystemTrayIcon icon_;
  QString shownIcon_;
  QStringList shownFolders_;
};

// Brings `window` up in front, wherever it was.
void bringToFront(QWindow& window);
