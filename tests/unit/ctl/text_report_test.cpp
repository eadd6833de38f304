/*
 * Checks the German text that the report functions build, comparing whole strings including spaces
 * and line ends. Folder, status, usage, watch and update texts come from hand-filled values, as do
 * the progress line and the activity list, which is also checked as JSON. Times appear in the
 * local zone, so tests that print one hold a FixedTimeZone for Berlin until they end. The progress
 * line differs from the rest in that it must fit a given width and has no line end.
 */
#include <gtest/gtest.h>

#include "support/fixed_time_zone.h"
#include "support/qt_printers.h"
#include "text_report.h"

namespace {

// 2025-03-01 14:05:09 UTC, 15:05 in Berlin.
const DateTime kMarch = DateTime::fromMilliseconds(1'740'837'909'000, false);

FerrolynSyncFolder folderAt(const QString& path, const QString& prefix, std::optional<DateTime> addedAt = {}) {
  FerrolynSyncFolder folder;
  folder.path = path;
  folder.cloudPrefix = prefix;
  folder.addedAt = addedAt;
  return folder;
}

TEST(TextReport, FoldersNameTheirCloudPlaceAsTheApp) {
  const FixedTimeZone berlin("Europe/Berlin");
  EXPECT_EQ(folderLines({}), QStringLiteral("Noch kein Ordner ausgewählt\n"));
  // A cloud prefix of nothing but blanks counts as the main folder, just like an empty one, and
  // only the first folder has a date to show.
  EXPECT_EQ(folderLines({folderAt("/home/anna/Belege", "", kMarch), folderAt("/srv/Scans", "Scans"),
                         folderAt("/srv/Leer", "   ")}),
            QStringLiteral("/home/anna/Belege  (Cloud: Hauptordner, hinzugefügt 01.03.2025, 15:05 Uhr)\n"
                           "/srv/Scans  (Cloud: Scans)\n"
                           "/srv/Leer  (Cloud: Hauptordner)\n"));
}

TEST(TextReport, StatusShowsEveryPart) {
  const FixedTimeZone berlin("Europe/Berlin");
  CtlSnapshot snapshot;
  snapshot.account = QStringLiteral("Anna");
  snapshot.statusLabel = QStringLiteral("Aktuell");
  snapshot.folders = {folderAt("/home/anna/Belege", ""), folderAt("/srv/Scans", "Scans")};
  snapshot.lastResult = FerrolynSyncResult{3, 1, 2, 5};
  snapshot.lastSyncAt = kMarch;
  snapshot.usage = FerrolynUsage{1536, 2147483648, 5};
  snapshot.unwatchedFolders = {QStringLiteral("/srv/Scans")};
  snapshot.watchLimitNotice = QStringLiteral("Änderungen in „Scans“ bemerkt Ferrolyn nur bei der Prüfung alle 2 Minuten.");
  // Sizes use steps of 1024 with two decimals: 1536 bytes are 1.50 KB. Free space is 2147483648 -
  // 1536 = 2147482112 bytes, which still rounds to 2.00 GB, so both figures look the same.
  EXPECT_EQ(statusReport(snapshot),
            QStringLiteral("Konto: Anna\n"
                           "Status: Aktuell\n"
                           "Sync-Ordner: 2 Ordner werden mit Ferrolyn synchronisiert.\n"
                           "  /home/anna/Belege  (Cloud: Hauptordner)\n"
                           "  /srv/Scans  (Cloud: Scans)\n"
                           "Letzter Sync: 01.03.2025, 15:05 Uhr\n"
                           "Lokal erkannt: 3 Dateien · Hochgeladen: 1 · Heruntergeladen: 2\n"
                           "Speicherplatz: 1.50 KB belegt · 5 Cloud-Dateien · 2.00 GB frei von 2.00 GB\n"
                           "Hinweis: Änderungen in „Scans“ bemerkt Ferrolyn nur bei der Prüfung alle 2 Minuten.\n"));
}

TEST(TextReport, StatusBeforeAnyRunOrUsage) {
  CtlSnapshot snapshot;
  snapshot.account = QStringLiteral("Nicht angemeldet");
  snapshot.statusLabel = QStringLiteral("Nicht angemeldet");
  // Without usage the storage line is missing altogether, while the counts line stays and shows
  // zeros.
  EXPECT_EQ(statusReport(snapshot), QStringLiteral("Konto: Nicht angemeldet\n"
                                                   "Status: Nicht angemeldet\n"
                                                   "Sync-Ordner: Noch kein Ordner ausgewählt\n"
                                                   "Letzter Sync: Noch nicht synchronisiert\n"
                                                   "Lokal erkannt: 0 Dateien · Hochgeladen: 0 · Heruntergeladen: 0\n"));
}

TEST(TextReport, FreeSpaceNeverGoesBelowZero) {
  // 3000 of 1024 bytes are in use; the difference of -1976 is shown as 0 B. The used size is 3000
  // / 1024 = 2.93 KB.
  EXPECT_EQ(usageLine(FerrolynUsage{3000, 1024, 1}),
            QStringLiteral("Speicherplatz: 2.93 KB belegt · 1 Cloud-Dateien · 0 B frei von 1.00 KB\n"));
  EXPECT_EQ(usageLine(std::nullopt), QString());
}

TEST(TextReport, WatchLinesNameTheErrorOrTheCounts) {
  const FixedTimeZone berlin("Europe/Berlin");
  CtlSnapshot snapshot;
  snapshot.statusLabel = QStringLiteral("Aktuell");
  snapshot.lastResult = FerrolynSyncResult{3, 1, 0, 3};
  snapshot.lastSyncAt = kMarch;
  EXPECT_EQ(watchLine(snapshot, kMarch),
            QStringLiteral("01.03.2025, 15:05 Uhr – Aktuell · Lokal erkannt: 3 Dateien · Hochgeladen: 1 · Heruntergeladen: 0\n"));
  snapshot.statusLabel = QStringLiteral("Fehler");
  snapshot.errorMessage = QStringLiteral("Deine Sitzung ist abgelaufen. Bitte abmelden und erneut einloggen.");
  EXPECT_EQ(watchLine(snapshot, kMarch),
            QStringLiteral("01.03.2025, 15:05 Uhr – Fehler: Deine Sitzung ist abgelaufen. Bitte abmelden und erneut "
                           "einloggen.\n"));
  // The result and the sync time are still set from above, yet no counts are expected: with the
  // same data, the label decides whether they appear.
  snapshot.statusLabel = QStringLiteral("Synchronisiert gerade");
  snapshot.errorMessage.reset();
  EXPECT_EQ(watchLine(snapshot, kMarch), QStringLiteral("01.03.2025, 15:05 Uhr – Synchronisiert gerade\n"));
}

TEST(TextReport, UpdateLineReadsLikeTheBanner) {
  FerrolynReleaseInfo release;
  release.version = QStringLiteral("1.2.0");
  release.label = QStringLiteral("Desktop");
  release.downloadUrl = QStringLiteral("https://ferrolyn.example/download");
  EXPECT_EQ(updateLine(release), QStringLiteral("Update verfügbar: Ferrolyn 1.2.0 für Desktop ist verfügbar. Installiert "
                                                "ist Version 1.0.0. Download: https://ferrolyn.example/download\n"));
}

TEST(ProgressLine, ShowsFilesDoneAndTheFileInHand) {
  FerrolynSyncProgress progress;
  progress.phase = FerrolynSyncProgress::Phase::Uploading;
  progress.filesDone = 5;
  progress.filesToCheck = 10;
  progress.cloudPath = QStringLiteral("Belege/rechnung.pdf");
  progress.bytesDone = 1536;
  progress.bytesTotal = 3072;
  // The bar has 20 cells; 5 of 10 files fill 20 * 5 / 10 = 10 of them.
  EXPECT_EQ(progressLine(progress, 120),
            QStringLiteral("[##########----------] 5/10 ↑ Belege/rechnung.pdf (1.50 KB von 3.00 KB)"));
  // The bar and count with their spaces take 28 columns and the figures with theirs 43, which
  // leaves 9 of the 80 for the ellipsis and the last 8 characters of the path. The arrow goes with
  // the part cut off.
  progress.bytesPerSecond = 512;
  progress.secondsRemaining = 3;
  // A short line keeps the transfer's figures and cuts the path.
  EXPECT_EQ(progressLine(progress, 80),
            QStringLiteral("[##########----------] 5/10 …nung.pdf (1.50 KB von 3.00 KB · 512 B/s · noch 3 s)"));

  progress.phase = FerrolynSyncProgress::Phase::Listing;
  // Zero files to check must give an empty bar instead of a division by zero. The path is still
  // set from the upload, but while listing a fixed text takes its place.
  progress.filesDone = 0;
  progress.filesToCheck = 0;
  progress.bytesTotal = -1;
  EXPECT_EQ(progressLine(progress, 120), QStringLiteral("[--------------------] 0/0 Cloud-Dateien werden geladen ..."));
}

TEST(ProgressLine, ShortensThePathAtItsStartToFitTheWidth) {
  FerrolynSyncProgress progress;
  progress.phase = FerrolynSyncProgress::Phase::Checking;
  progress.filesDone = 12;
  progress.filesToCheck = 10;  // more done than known: a full bar, never more
  progress.cloudPath = QStringLiteral("Archiv/2024/Steuer/Belege/rechnung-januar.pdf");
  // Bar, count and spaces take 29 columns, so 21 are left for the ellipsis and 20 characters from
  // the end of the path.
  const QString line = progressLine(progress, 50);
  EXPECT_EQ(line.size(), 50);
  EXPECT_EQ(line, QStringLiteral("[####################] 12/10 …/rechnung-januar.pdf"));
  // At 10 columns not even the bar fits, and the line is still cut to exactly that width; a width
  // of 0 gives an empty string.
  EXPECT_EQ(progressLine(progress, 10).size(), 10);
  EXPECT_EQ(progressLine(progress, 0), QString());
}

}  // namespace

namespace {

TEST(ActivityReport, LinesAndJsonNewestFirstWithStableKinds) {
  const FixedTimeZone berlin("Europe/Berlin");
  const QList<FerrolynActivity> activity = {
      {DateTime::fromMilliseconds(1'740'837'909'000, false), FerrolynActivity::Kind::Skipped, QStringLiteral("Belege/ä.pdf")},
      {DateTime::fromMilliseconds(1'740'837'849'000, false), FerrolynActivity::Kind::Downloaded, QStringLiteral("Scan.png")},
  };
  // The label column is padded to 17 characters: 12 and 5 blanks for the first, 15 and 2 for the
  // second. The input is already newest first and both outputs keep its order.
  EXPECT_EQ(activityLines(activity), QStringLiteral("01.03.2025, 15:05 Uhr  übersprungen     Belege/ä.pdf\n"
                                                    "01.03.2025, 15:04 Uhr  heruntergeladen  Scan.png\n"));
  EXPECT_EQ(activityLines({}), QStringLiteral("Noch keine Dateien synchronisiert.\n"));
  EXPECT_EQ(activityJson(activity).dump(),
            R"({"activity":[{"at":"2025-03-01T15:05:09.000+01:00","kind":"skipped","label":"übersprungen","path":"Belege/ä.pdf"},)"
            R"({"at":"2025-03-01T15:04:09.000+01:00","kind":"downloaded","label":"heruntergeladen","path":"Scan.png"}]})");
  EXPECT_EQ(activityJson({}).dump(), R"({"activity":[]})");
}

}  // namespace
