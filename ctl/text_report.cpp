/*
 * Builds the German plain text the commands print, from a snapshot or the model objects, without
 * keeping state or writing anything out itself. The helpers in the unnamed namespace supply
 * fragments that several reports share, such as a folder's cloud place or a run's counts.
 * statusReport joins lastRunLines and usageLine to its own lines. watch compares the text of
 * watchLine to detect a change, so that layout is more than looks.
 */
#include "text_report.h"

#include "services/ferrolyn_update_service.h"
#include "utils/file_formatters.h"

namespace {

const QString kSeparator = QStringLiteral(" · ");
constexpr int kBarWidth = 20;

QString cloudPlace(const FerrolynSyncFolder& folder) {
  // A prefix of blanks alone counts as the main folder; any other prefix is shown untrimmed.
  if (folder.cloudPrefix.trimmed().isEmpty()) return QStringLiteral("Cloud: Hauptordner");
  return QStringLiteral("Cloud: ") + folder.cloudPrefix;
}

QString countsLine(const FerrolynSyncResult& result) {
  return QStringLiteral("Lokal erkannt: %1 Dateien").arg(result.localFiles) + kSeparator +
         QStringLiteral("Hochgeladen: %1").arg(result.uploaded) + kSeparator +
         QStringLiteral("Heruntergeladen: %1").arg(result.downloaded);
}

QString phaseText(const FerrolynSyncProgress& progress) {
  switch (progress.phase) {
    case FerrolynSyncProgress::Phase::Listing:
      return QStringLiteral("Cloud-Dateien werden geladen ...");
    case FerrolynSyncProgress::Phase::Scanning:
      return QStringLiteral("Ordner wird durchsucht ...");
    case FerrolynSyncProgress::Phase::Saving:
      return QStringLiteral("Wird gespeichert ...");
    case FerrolynSyncProgress::Phase::Finished:
      return QStringLiteral("Fertig");
    case FerrolynSyncProgress::Phase::Uploading:
      return QStringLiteral("↑ ") + progress.cloudPath;
    case FerrolynSyncProgress::Phase::Downloading:
      return QStringLiteral("↓ ") + progress.cloudPath;
    case FerrolynSyncProgress::Phase::Checking:
      return progress.cloudPath;
  }
  return {};
}

// Keeps the end of the text, where the file name is.
QString fitFromEnd(const QString& text, qsizetype room) {
  if (text.size() <= room) return text;
  // With room 4, "abcdef" becomes "…def"; with room 1 the ellipsis would take the only place, so
  // the last character stands alone. right() returns the whole text for a negative count, hence
  // qMax.
  if (room <= 1) return text.right(qMax<qsizetype>(room, 0));
  return QStringLiteral("…") + text.right(room - 1);
}

}  // namespace

QString folderLines(const QList<FerrolynSyncFolder>& folders) {
  if (folders.isEmpty()) return QStringLiteral("Noch kein Ordner ausgewählt\n");
  QString lines;
  for (const FerrolynSyncFolder& folder : folders) {
    lines += folder.path + QStringLiteral("  (") + cloudPlace(folder);
    if (folder.addedAt) lines += QStringLiteral(", hinzugefügt ") + formatDateTime(folder.addedAt);
    lines += QStringLiteral(")\n");
  }
  return lines;
}

QString lastRunLines(const CtlSnapshot& snapshot) {
  return QStringLiteral("Letzter Sync: ") + formatDateTime(snapshot.lastSyncAt) + u'\n' +
         countsLine(snapshot.lastResult) + u'\n';
}

QString usageLine(const std::optional<FerrolynUsage>& usage) {
  if (!usage) return {};
  // Usage above the quota shows as nothing free: 120 used of 100 gives -20, raised to 0.
  const std::int64_t free = qMax<std::int64_t>(usage->storageBytes - usage->usedBytes, 0);
  return QStringLiteral("Speicherplatz: ") + formatFileSize(usage->usedBytes) + QStringLiteral(" belegt") +
         kSeparator + QString::number(usage->fileCount) + QStringLiteral(" Cloud-Dateien") + kSeparator +
         formatFileSize(free) + QStringLiteral(" frei von ") + formatFileSize(usage->storageBytes) + u'\n';
}

QString statusReport(const CtlSnapshot& snapshot) {
  QString report = QStringLiteral("Konto: ") + snapshot.account + u'\n';
  report += QStringLiteral("Status: ") + snapshot.statusLabel + u'\n';
  if (snapshot.folders.isEmpty()) {
    report += QStringLiteral("Sync-Ordner: Noch kein Ordner ausgewählt\n");
  } else {
    report += QStringLiteral("Sync-Ordner: %1 Ordner werden mit Ferrolyn synchronisiert.\n").arg(snapshot.folders.size());
    for (const FerrolynSyncFolder& folder : snapshot.folders) {
      report += QStringLiteral("  ") + folder.path + QStringLiteral("  (") + cloudPlace(folder) + QStringLiteral(")\n");
    }
  }
  report += lastRunLines(snapshot);
  report += usageLine(snapshot.usage);
  if (!snapshot.watchLimitNotice.isEmpty()) report += QStringLiteral("Hinweis: ") + snapshot.watchLimitNotice + u'\n';
  return report;
}

QString watchLine(const CtlSnapshot& snapshot, const DateTime& now) {
  // WatchReporter cuts the line at the first " – " to compare it without the time, so the
  // separator must match there and must not occur in the formatted time.
  QString line = formatDateTime(now) + QStringLiteral(" – ") + snapshot.statusLabel;
  if (snapshot.hasError()) {
    line += QStringLiteral(": ") + *snapshot.errorMessage;
  } else if (snapshot.lastSyncAt && snapshot.statusLabel == QStringLiteral("Aktuell")) {
    // The counts are part of what watch compares, so a run with other counts prints a new line
    // even under the same status.
    line += kSeparator + countsLine(snapshot.lastResult);
  }
  return line + u'\n';
}

QString updateLine(const FerrolynReleaseInfo& release) {
  return QStringLiteral("Update verfügbar: Ferrolyn ") + release.version + QStringLiteral(" für ") + release.label +
         QStringLiteral(" ist verfügbar. Installiert ist Version ") +
         QString::fromLatin1(FerrolynUpdateService::kInstalledVersion) + QStringLiteral(". Download: ") +
         release.downloadUrl + u'\n';
}

QString progressLine(const FerrolynSyncProgress& progress, int width) {
  const int total = qMax(progress.filesToCheck, 0);
  // Clamped for the bar alone: 12 done of 10 fills it, though the count still reads "12/10".
  const int done = qBound(0, progress.filesDone, total);
  // Multiplying first keeps the fraction: 7 of 30 gives 140 / 30 = 4 marks. Without files the bar
  // stays empty and nothing is divided by zero.
  const int filled = total > 0 ? done * kBarWidth / total : 0;
  QString line = u'[' + QString(filled, u'#') + QString(kBarWidth - filled, u'-') + QStringLiteral("] ") +
                 QStringLiteral("%1/%2 ").arg(progress.filesDone).arg(progress.filesToCheck);
  QString detail = phaseText(progress);
  if (progress.bytesTotal > 0) detail += QStringLiteral(" (") + formatTransfer(progress) + u')';
  // Bar and count take 28 characters at "7/30 ", so a width of 80 leaves 52 for the detail.
  line += fitFromEnd(detail, qMax<qsizetype>(width - line.size(), 0));
  // A width smaller than bar and count cuts those too. left() would return the whole line for a
  // negative width, hence qMax.
  return line.left(qMax(width, 0));
}

QString activityLines(const QList<FerrolynActivity>& activity) {
  if (activity.isEmpty()) return QStringLiteral("Noch keine Dateien synchronisiert.\n");
  QString lines;
  for (const FerrolynActivity& entry : activity) {
    // Labels are padded to 15 characters to align the paths; a longer one is not cut and shifts
    // its path. The list's order is kept, not sorted here.
    lines += formatDateTime(entry.at) + QStringLiteral("  ") + entry.label().leftJustified(15) + QStringLiteral("  ") +
             entry.cloudPath + u'\n';
  }
  return lines;
}
