#include "host/tray_icon.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QIcon>
#include <QWindow>

#include "core/spawn.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "utils/file_formatters.h"

// Outside any namespace: the macro declares the resource's own function.
static void initTrayResources() { Q_INIT_RESOURCE(tray); }

namespace {

// A menu reads "&" as the mark of a shortcut key. Sent over D-Bus, Qt turns
// the first "&" into the "_" of that format but leaves a "_" of the text
// as it is, which would mark the letter after it.
QString menuText(QString text, bool overDBus) {
  if (overDBus) text.replace(u'_', QStringLiteral("__"));
  return text.replace(u'&', QStringLiteral("&&"));
}

// Qt shows the menu over D-Bus where a StatusNotifierWatcher runs.
bool menuGoesOverDBus() {
  const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
  return bus && bus->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
}

}  // namespace

void bringToFront(QWindow& window) {
  window.show();
  window.raise();
  window.requestActivate();
}

TrayIcon::TrayIcon(FerrolynDesktopSyncService& sync, QWindow& window, QObject* parent)
    : QObject(parent),
      sync_(sync),
      window_(window),
      folders_(QStringLiteral("Ordner öffnen")),
      overDBus_(menuGoesOverDBus()) {
  initTrayResources();
  connect(menu_.addAction(QStringLiteral("Ferrolyn öffnen")), &QAction::triggered, this,
          [this] { bringToFront(window_); });
  syncNow_ = menu_.addAction(QStringLiteral("Jetzt synchronisieren"));
  connect(syncNow_, &QAction::triggered, this, [this] { spawn(sync_.syncNow()); });
  menu_.addMenu(&folders_);
  menu_.addSeparator();
  connect(menu_.addAction(QStringLiteral("Beenden")), &QAction::triggered, this, &TrayIcon::quitRequested);
  icon_.setContextMenu(&menu_);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) toggleWindow();
  });
  showFolders({});
  connect(&sync_, &Observable::changed, this, &TrayIcon::follow);
  // A run's end clears syncNowActive after the last change notification.
  connect(&sync_, &FerrolynDesktopSyncService::syncNowEnded, this, &TrayIcon::follow);
  follow();
  icon_.show();
}

bool TrayIcon::isAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QString TrayIcon::iconFileFor(const QString& statusLabel) {
  if (statusLabel == QLatin1String("Aktuell")) return QStringLiteral(":/tray/synced.svg");
  if (statusLabel == QLatin1String("Synchronisiert gerade")) return QStringLiteral(":/tray/syncing.svg");
  if (statusLabel == QLatin1String("Fehler")) return QStringLiteral(":/tray/error.svg");
  if (statusLabel == QLatin1String("Nicht angemeldet")) return QStringLiteral(":/tray/signed_out.svg");
  // "Pausiert", and likewise "Angehalten" and "Ordner auswählen": nothing syncs.
  return QStringLiteral(":/tray/paused.svg");
}

void TrayIcon::follow() {
  const QString status = sync_.statusLabel();
  const QString file = iconFileFor(status);
  if (file != shownIcon_) {
    shownIcon_ = file;
    icon_.setIcon(QIcon(file));
  }
  const QString toolTip =
      QStringLiteral("Ferrolyn: %1\nLetzter Sync: %2").arg(status, formatDateTime(sync_.lastSyncAt()));
  if (toolTip != icon_.toolTip()) icon_.setToolTip(toolTip);

  const bool signedIn = status != QLatin1String("Nicht angemeldet");
  const bool running = sync_.syncNowActive() || sync_.isSyncing();
  syncNow_->setEnabled(signedIn && !running && sync_.isConfigured());

  QStringList paths;
  for (const FerrolynSyncFolder& folder : sync_.folders()) paths.append(folder.path);
  if (paths != shownFolders_) showFolders(paths);
}

void TrayIcon::showFolders(const QStringList& paths) {
  shownFolders_ = paths;
  folders_.clear();
  const QList<FerrolynSyncFolder> folders = sync_.folders();
  QStringList names;
  for (const FerrolynSyncFolder& folder : folders) names.append(folder.displayName());
  for (const FerrolynSyncFolder& folder : folders) {
    // Two folders of one name are told apart by their paths.
    const QString name = folder.displayName();
    QAction* open = folders_.addAction(menuText(names.count(name) > 1 ? folder.path : name, overDBus_));
    connect(open, &QAction::triggered, this, [this, path = folder.path] { spawn(sync_.openFolder(path)); });
  }
  folders_.menuAction()->setEnabled(!paths.isEmpty());
}

void TrayIcon::toggleWindow() {
  if (window_.isVisible()) {
    window_.hide();
  } else {
    bringToFront(window_);
  }
}
