/*
 * Checks which desktop notices noticesAfterRun() gives for a series of finished runs. The helpers
 * build one RunEnd for each way a run can end, and a SyncNoticeMemory carries what was already
 * told from one run to the next. The result therefore depends on the order of the runs, and each
 * call counts as another run.
 */
#include <gtest/gtest.h>

#include "host/sync_notices.h"
#include "support/qt_printers.h"

namespace {

// Seconds relative to a fixed moment, so at(-5) lies five seconds before at(0), the time the table
// takes as the session's start.
DateTime at(int second) { return DateTime::fromMicroseconds(1'740'837'900'000'000 + second * 1'000'000LL, false); }

FerrolynSyncFolder folder(const QString& path, std::optional<DateTime> addedAt) {
  FerrolynSyncFolder made;
  made.path = path;
  made.addedAt = addedAt;
  return made;
}

// Starts at at(100) unless told otherwise: a folder added at at(50) was there for the run, one
// added at at(101) was not.
RunEnd completed(QList<FerrolynSyncFolder> folders = {}, DateTime startedAt = at(100)) {
  RunEnd run;
  run.completed = true;
  run.folders = std::move(folders);
  run.startedAt = startedAt;
  return run;
}

RunEnd failed(const QString& message) {
  RunEnd run;
  run.errorMessage = message;
  return run;
}

// Carries an error text on purpose: stopped has to outweigh it, or every stop would be told as a
// failure.
RunEnd stopped() {
  RunEnd run;
  run.stopped = true;
  run.errorMessage = QStringLiteral("Verbindung abgebrochen.");
  return run;
}

// The list must not be empty, since its first entry gives the error text. The run is complete and
// has an error text all the same, which must not count as a failure.
RunEnd skipping(QList<FerrolynSkippedFile> skipped) {
  RunEnd run = completed();
  run.result.skipped = std::move(skipped);
  run.errorMessage = run.result.skipped.first().message;
  return run;
}

QStringList summaries(const QList<DesktopNotice>& notices) {
  QStringList found;
  for (const DesktopNotice& notice : notices) found << notice.summary;
  return found;
}

const QString kFailed = QStringLiteral("Synchronisierung fehlgeschlagen");
const FerrolynSkippedFile kBig{QStringLiteral("Film.mkv"), QStringLiteral("Die Datei ist zu groß.")};
const FerrolynSkippedFile kName{QStringLiteral("a:b.txt"), QStringLiteral("Der Name ist in der Cloud nicht erlaubt.")};

// Each case: runs in order, and the summaries each run's end gives.
struct Case {
  const char* name;
  std::vector<std::pair<RunEnd, QStringList>> runs;
};

TEST(SyncNotices, SayWhatIsNewAndNeverRepeatTheSame) {
  const QString folderDone = QStringLiteral("Ordner synchronisiert");
  // Failures are remembered as a set until a run completes: after A and B, A is still old. Texts
  // are compared without blanks at the ends. A folder is told once, if it was added after at(0)
  // and before the run began: "/h/Spaet" from at(101) misses the run of at(100) and is told by
  // that of at(200). Skipped files are compared as a list, and a run that skips nothing resets it,
  // so the same file is news afterwards.
  const std::vector<Case> cases = {
      {"a failure every 120 s is told once",
       {{failed(QStringLiteral("Keine Verbindung.")), {kFailed}},
        {failed(QStringLiteral("Keine Verbindung.")), {}},
        {failed(QStringLiteral("  Keine Verbindung. ")), {}}}},
      {"another failure is told too, and neither again",
       {{failed(QStringLiteral("A")), {kFailed}},
        {failed(QStringLiteral("B")), {kFailed}},
        {failed(QStringLiteral("A")), {}}}},
      {"after a run that went through, the same failure is news",
       {{failed(QStringLiteral("A")), {kFailed}}, {completed(), {}}, {failed(QStringLiteral("A")), {kFailed}}}},
      {"a stopped run neither fails nor clears",
       {{failed(QStringLiteral("A")), {kFailed}}, {stopped(), {}}, {failed(QStringLiteral("A")), {}}}},
      {"a run that did not get far and says nothing is silent", {{RunEnd{}, {}}}},
      {"a folder added since the start: its first complete run only",
       {{failed(QStringLiteral("A")), {kFailed}},
        {completed({folder(QStringLiteral("/h/Belege"), at(50))}), {folderDone}},
        {completed({folder(QStringLiteral("/h/Belege"), at(50))}), {}}}},
      {"folders of an earlier session, without a time, or added after the run began",
       {{completed({folder(QStringLiteral("/h/Alt"), at(-5)), folder(QStringLiteral("/h/Ohne"), std::nullopt),
                    folder(QStringLiteral("/h/Spaet"), at(101))}),
         {}},
        {completed({folder(QStringLiteral("/h/Spaet"), at(101))}, at(200)), {folderDone}}}},
      {"two new folders are told each",
       {{completed({folder(QStringLiteral("/h/A"), at(1)), folder(QStringLiteral("/h/B"), at(2))}),
         {folderDone, folderDone}}}},
      {"skipped files: told when the list changes, not while it stays",
       {{skipping({kBig}), {QStringLiteral("1 Datei übersprungen")}},
        {skipping({kBig}), {}},
        {skipping({kBig, kName}), {QStringLiteral("2 Dateien übersprungen")}},
        {completed(), {}},
        {skipping({kBig}), {QStringLiteral("1 Datei übersprungen")}}}},
      {"a run that skipped files went through: a failure before is news again",
       {{failed(QStringLiteral("A")), {kFailed}}, {skipping({kBig}), {QStringLiteral("1 Datei übersprungen")}},
        {failed(QStringLiteral("A")), {kFailed}}}},
  };
  for (const Case& c : cases) {
    // A fresh memory for each case, shared by all runs within it.
    SyncNoticeMemory memory;
    memory.newFoldersSince = at(0);
    int index = 0;
    for (const auto& [run, expected] : c.runs) {
      // The call also updates the memory, so it is made exactly once for each run.
      EXPECT_EQ(summaries(noticesAfterRun(memory, run)), expected) << c.name << ", run " << index;
      ++index;
    }
  }
}

TEST(SyncNotices, NameTheFirstConflictsAndCountTheRest) {
  RunEnd run = completed();
  // Five conflicts against a limit of three named ones: the body lists 1 to 3 and counts 5 - 3 = 2
  // more.
  for (int i = 1; i <= 5; ++i) {
    run.result.conflicts.append({QStringLiteral("Bericht %1.txt").arg(i),
                                 QStringLiteral("Bericht %1 (Konfliktkopie 2026-12-15 1430).txt").arg(i)});
  }
  SyncNoticeMemory memory;
  const QList<DesktopNotice> notices = noticesAfterRun(memory, run);
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices.first().summary, QStringLiteral("5 Konflikte: beide Versionen behalten"));
  EXPECT_EQ(notices.first().body,
            QStringLiteral("Auf beiden Seiten geändert, beide Versionen behalten:\n"
                           "Bericht 1.txt – Cloud-Version: Bericht 1 (Konfliktkopie 2026-12-15 1430).txt\n"
                           "Bericht 2.txt – Cloud-Version: Bericht 2 (Konfliktkopie 2026-12-15 1430).txt\n"
                           "Bericht 3.txt – Cloud-Version: Bericht 3 (Konfliktkopie 2026-12-15 1430).txt\n"
                           "und 2 weitere"));
  // Each run's conflicts are copies made in that run: told every time.
  EXPECT_EQ(noticesAfterRun(memory, run).size(), 1);
  // Cut to one conflict to check the singular wording, with the same memory as before.
  run.result.conflicts.resize(1);
  EXPECT_EQ(noticesAfterRun(memory, run).first().summary, QStringLiteral("1 Konflikt: beide Versionen behalten"));
}

}  // namespace
