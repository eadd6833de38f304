/*
 * Runs OpenCommand against a shell script in place of the real opener, so nothing opens on the
 * desktop. The fixture writes the script to a temporary folder, puts that folder first on PATH and
 * restores PATH afterwards. runSync drives the tasks of run and start to their end; the tests then
 * compare the arguments the script recorded, or the error that was thrown.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "platform/open_command.h"
#include "support/temp_folder.h"

namespace {

// Puts a stand-in "xdg-open" first on PATH that records its arguments, one
// per line, so the tests see exactly what the command received.
class OpenCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH belongs to the whole process, so the old value has to come back for the tests that
    // follow.
    savedPath_ = qgetenv("PATH");
    const QString script = folder.write(QStringLiteral("bin/xdg-open"),
                                        "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.part\"\n"
                                        "mv \"$0.part\" \"$0.args\"\n");
    // Without the execute permission the search along PATH would pass the script over.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The old folders stay behind the new one because the script itself needs mv.
    qputenv("PATH", (folder.file(QStringLiteral("bin")) + u':').toUtf8() + savedPath_);
  }
  void TearDown() override { qputenv("PATH", savedPath_); }

  QByteArray recordedArguments() const { return folder.read(QStringLiteral("bin/xdg-open.args")); }

  TempFolder folder;
  QByteArray savedPath_;
};

TEST_F(OpenCommandTest, RunPassesTheTargetAsTheOnlyArgumentWithoutAShell) {
  OpenCommand open;
  // A shell would split this at the blanks and the semicolon and run the touch; untouched, it is
  // recorded as one line.
  const QString target = QStringLiteral("/tmp/Mein Ordner/$(touch pwned); echo hi");
  runSync(open.run(target));
  EXPECT_EQ(recordedArguments(), target.toUtf8() + '\n');
}

TEST_F(OpenCommandTest, StartReturnsOnceTheCommandRuns) {
  OpenCommand open;
  runSync(open.start(QStringLiteral("https://example.invalid/download")));
  // The command may still be running; its record appears whole, by rename.
  for (int i = 0; i < 100 && !folder.exists(QStringLiteral("bin/xdg-open.args")); ++i) runSync([]() -> Task<void> {
      // At most 100 pauses of 20 ms, so 2 seconds; if the record is still missing then, the
      // comparison below fails.
      co_await delay(std::chrono::milliseconds(20));
    }());
  EXPECT_EQ(recordedArguments(), QByteArray("https://example.invalid/download\n"));
}

TEST_F(OpenCommandTest, TargetThatLooksLikeAnOptionIsRefused) {
  OpenCommand open;
  // The opener would take a leading dash for an option of its own.
  EXPECT_THROW(runSync(open.run(QStringLiteral("--help"))), ProcessStartError);
  EXPECT_THROW(runSync(open.start(QStringLiteral("-x"))), ProcessStartError);
  EXPECT_FALSE(folder.exists(QStringLiteral("bin/xdg-open.args")));
}

TEST_F(OpenCommandTest, MissingCommandFailsToStart) {
  // This folder is never created, and the old PATH is left out, so an installed opener cannot be
  // found either.
  qputenv("PATH", folder.file(QStringLiteral("empty")).toUtf8());
  OpenCommand open;
  EXPECT_THROW(runSync(open.run(QStringLiteral("/tmp"))), ProcessStartError);
  EXPECT_THROW(runSync(open.start(QStringLiteral("/tmp"))), ProcessStartError);
}

}  // namespace

namespace {

TEST_F(OpenCommandTest, AnOpenerThatEndsWithAnErrorFailsWithItsReason) {
  // Statuses 2, 3 and 4 have a text of their own, 9 stands for the rest. In the last case the
  // shell kills itself, which ends it by a signal without any exit status.
  const struct {
    const char* exit;
    QString reason;
  } cases[] = {
      {"exit 2", QStringLiteral("Das Ziel wurde nicht gefunden.")},
      {"exit 3", QStringLiteral("Es ist kein Programm zum Öffnen eingerichtet.")},
      {"exit 4", QStringLiteral("Das Programm zum Öffnen meldete einen Fehler.")},
      {"exit 9", OpenCommand::program() + QStringLiteral(" endete mit dem Status 9.")},
      {"kill -9 $$", OpenCommand::program() + QStringLiteral(" ist abgestürzt.")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.exit);
    // Replaces the text of the script that SetUp made executable; the permissions are not set
    // again.
    folder.write(QStringLiteral("bin/xdg-open"), QByteArray("#!/bin/sh\n") + row.exit + '\n');
    OpenCommand open;
    try {
      runSync(open.run(QStringLiteral("/tmp")));
      ADD_FAILURE() << "a failing opener counted as success";
    } catch (const OpenCommandError& error) {
      EXPECT_EQ(QString::fromUtf8(error.what()), row.reason);
    }
  }
}

}  // namespace
