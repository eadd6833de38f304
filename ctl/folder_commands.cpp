// folders, add and remove: the sync service's folder management.
#include <QDir>
#include <QFileInfo>

#include "commands.h"
#include "core/spawn.h"
#include "progress_view.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "text_report.h"

namespace {

// A relative path counts from the current directory, and "." and ".." are removed as text, without
// resolving links: typed in /home/a, "../b/" becomes /home/b.
QString absoluteFolder(const QString& typed) { return QDir::cleanPath(QFileInfo(typed).absoluteFilePath()); }

bool isConfigured(const FerrolynDesktopSyncService& sync, const QString& path) {
  for (const FerrolynSyncFolder& folder : sync.folders()) {
    if (FerrolynDesktopSyncService::_samePath(folder.path, path)) return true;
  }
  return false;
}

}  // namespace

int foldersCommand(const CommandContext& context) {
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  return report(context, snapshot, folderLines(snapshot.folders));
}

int addCommand(const CommandContext& context) {
  // The path must be set here; unlike removeCommand, this command has no form without one.
  const QString path = absoluteFolder(*context.options.path);
  {
    // The inner block ends the view before anything is reported, so the progress line is cleared
    // before the result is printed.
    const ProgressView progress(context.sync, !context.options.json);
    runSync(context.sync.addFolder(path));
  }
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  QString text;
  // The folder list after the run decides the wording. If the folder is not in it, the text stays
  // empty and report prints just the service's messages.
  if (isConfigured(context.sync, path)) {
    text = QStringLiteral("Ordner hinzugefügt: ") + path + u'\n' + lastRunLines(snapshot) + usageLine(snapshot.usage) +
           QStringLiteral("Status: ") + snapshot.statusLabel + u'\n';
  }
  return report(context, snapshot, text);
}

int removeCommand(const CommandContext& context) {
  // Without a path, every folder is unlinked.
  if (!context.options.path) {
    runSync(context.sync.unlinkFolder());
    return report(context, snapshotFor(context, MessageSource::Sync), QStringLiteral("Alle Ordner getrennt.\n"));
  }
  const QString path = absoluteFolder(*context.options.path);
  // Checked before unlinking, so that an unknown path changes nothing. The error set on the
  // snapshot makes report return 1.
  if (!isConfigured(context.sync, path)) {
    CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
    snapshot.errorMessage = QStringLiteral("„") + path + QStringLiteral("“ ist kein Sync-Ordner.");
    return report(context, snapshot, {});
  }
  runSync(context.sync.unlinkFolder(path));
  const CtlSnapshot snapshot = snapshotFor(context, MessageSource::Sync);
  return report(context, snapshot, QStringLiteral("Ordner getrennt: ") + path + u'\n' + folderLines(snapshot.folders));
}
