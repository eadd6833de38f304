/*
 * Decides which notices the end of a run gives, from the run itself and the memory carried between
 * runs. A stopped run gives none and leaves the memory alone, a failed one gives at most its
 * error, and a completed one goes through new folders, skipped files and conflicts. Repeats are
 * held back only through the memory, so the caller must pass the same one each time.
 */
#include "host/sync_notices.h"

#include "utils/file_formatters.h"

namespace {

// As many entries as the sync screen lists before "und N weitere".
constexpr qsizetype kListed = 3;

// Only the plural text takes the number: 3 with "%1 Konflikte" gives "3 Konflikte".
QString counted(qsizetype count, const char* one, const char* many) {
  return count == 1 ? QString::fromUtf8(one) : QString::fromUtf8(many).arg(count);
}

// Both bounds are inclusive. With new folders counted since 10:00 and a run begun at 10:30, one
// added at 10:30 is announced now, while one added at 10:31 waits for a later run.
bool isNewlyAdded(const FerrolynSyncFolder& folder, const SyncNoticeMemory& memory, const RunEnd& run) {
  if (!folder.addedAt) return false;
  // Added before the run began, or the run never saw it.
  return folder.addedAt->compareInstant(memory.newFoldersSince) >= 0 &&
         folder.addedAt->compareInstant(run.startedAt) <= 0;
}

}  // namespace

QList<DesktopNotice> noticesAfterRun(SyncNoticeMemory& memory, const RunEnd& run) {
  QList<DesktopNotice> notices;
  if (run.stopped) return notices;
  if (!run.completed) {
    const QString error = run.errorMessage.value_or(QString()).trimmed();
    if (error.isEmpty() || memory.errorsShown.contains(error)) return notices;
    memory.errorsShown.insert(error);
    notices.append({QStringLiteral("Synchronisierung fehlgeschlagen"), error});
    return notices;
  }
  memory.errorsShown.clear();

  for (const FerrolynSyncFolder& folder : run.folders) {
    if (!isNewlyAdded(folder, memory, run) || memory.foldersAnnounced.contains(folder.path)) continue;
    memory.foldersAnnounced.insert(folder.path);
    notices.append({QStringLiteral("Ordner synchronisiert"),
                    QStringLiteral("„%1“ ist jetzt mit Ferrolyn synchronisiert.").arg(folder.displayName())});
  }

  // A set, so the order of the files does not matter; with the message in the key, a known file
  // skipped for another reason counts as a change.
  QSet<QString> skipped;
  for (const FerrolynSkippedFile& file : run.result.skipped) skipped.insert(file.path + u'\n' + file.message);
  if (!skipped.isEmpty() && skipped != memory.skippedShown) {
    notices.append({counted(run.result.skipped.size(), "1 Datei übersprungen", "%1 Dateien übersprungen"),
                    formatSkippedFiles(run.result.skipped, kListed)});
  }
  // Stored even when empty, so a file skipped again after a run without skips is announced anew.
  memory.skippedShown = skipped;

  if (!run.result.conflicts.isEmpty()) {
    notices.append({counted(run.result.conflicts.size(), "1 Konflikt: beide Versionen behalten",
                            "%1 Konflikte: beide Versionen behalten"),
                    formatConflicts(run.result.conflicts, kListed)});
  }
  return notices;
}

DesktopNotice backgroundNotice() {
  return {QStringLiteral("Ferrolyn läuft im Hintergrund weiter"),
          QStringLiteral("Die Synchronisierung geht weiter. Über das Symbol im Infobereich öffnest du Ferrolyn "
                         "wieder oder beendest es.")};
}
