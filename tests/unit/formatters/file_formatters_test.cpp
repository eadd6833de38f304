/*
 * Pins, character by character, the German texts shown for sizes, times, transfers, skipped files
 * and conflicts. Tables of input and expected text drive the checks, and their rows sit on the
 * edges where a unit, a rounding or a wording changes. The tests of times share a fixture that
 * fixes the time zone, so their results don't depend on the machine. One of them calls the
 * formatters from a script engine, to check that script values reach the same code. The list
 * formatters take a limit and must sum up what lies beyond it.
 */
#include <gtest/gtest.h>

#include <QJSEngine>

#include <cstdint>
#include <limits>

#include "utils/file_formatters.h"
#include "utils/file_formatters_qml.h"
#include "support/fixed_time_zone.h"

namespace {

struct SizeCase {
  std::int64_t bytes;
  const char* text;
};

TEST(FormatFileSize, ChoosesTheUnitBeforeRoundingAndRoundsHalvesUp) {
  const SizeCase cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1029, "1.00 KB"},           // 1.0048828125
      {1152, "1.13 KB"},           // exactly 1.125: the half goes up, not to even
      {1536, "1.50 KB"},
      {10239, "10.00 KB"},         // 9.999...: two places, then rounded up
      {10240, "10.0 KB"},
      {10445, "10.2 KB"},          // 10.2001953125
      {10496, "10.3 KB"},          // exactly 10.25
      {1048575, "1024.0 KB"},      // 1023.999...: still KB
      {1048576, "1.00 MB"},
      {2147483648, "2.00 GB"},
      {1099511627776, "1.00 TB"},
      {1125899906842624, "1024.0 TB"},  // no unit above TB
      {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"},
      {-1, "-1 B"},
      {-5000, "-5000 B"},          // negatives never change unit
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFileSize(c.bytes).toStdString(), c.text) << c.bytes;
  }
}

// Local time is Berlin so that local and UTC fields differ.
class FormatDateTimeTest : public ::testing::Test {
 private:
  // Held only for its effect: it is set up before the test body runs and lives until the test has
  // ended.
  FixedTimeZone zone_{"Europe/Berlin"};
};

struct TimeCase {
  std::int64_t micros;
  // Chooses whose clock the text shows, so one instant can have two texts, as the first two rows
  // do.
  bool utc;
  const char* text;
};

// Day, month, hour and minute are padded to two digits, but the year is not padded to four: year 7
// is written as "7". No zone is named in the text.
TEST_F(FormatDateTimeTest, WritesTheFieldsOfTheValueInItsOwnZone) {
  const TimeCase cases[] = {
      {1709626020000000, false, "05.03.2024, 09:07 Uhr"},  // 08:07Z, winter time
      {1709626020000000, true, "05.03.2024, 08:07 Uhr"},
      {1719837000000000, false, "01.07.2024, 14:30 Uhr"},  // 12:30Z, summer time
      {1704067200000000, true, "01.01.2024, 00:00 Uhr"},   // midnight
      {1735689599999999, true, "31.12.2024, 23:59 Uhr"},   // seconds are cut, not rounded
      {-30610263300000000, true, "31.12.999, 13:05 Uhr"},
      {-61943428500000000, true, "03.02.7, 04:05 Uhr"},
      {253402300800000000, true, "01.01.10000, 00:00 Uhr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDateTime(DateTime::fromMicroseconds(c.micros, c.utc)).toStdString(), c.text) << c.micros;
  }
  // A missing time gets a sentence of its own and not an empty text.
  EXPECT_EQ(formatDateTime(std::nullopt).toStdString(), "Noch nicht synchronisiert");
}

TEST_F(FormatDateTimeTest, QmlReachesBothFormattersWithScriptValues) {
  QJSEngine engine;
  FileFormattersQml formatters;
  engine.globalObject().setProperty(QStringLiteral("formatters"), engine.newQObject(&formatters));
  // newQObject hands the object to the script engine, whose garbage collector could then delete
  // it. This one lives on the stack, so the ownership has to go back to C++.
  engine.setObjectOwnership(&formatters, QJSEngine::CppOwnership);

  // Months count from 0 in JavaScript, so new Date(2024, 2, 5, ...) is 5 March, in local time. Its
  // 42 seconds are cut. Both null and undefined count as no time.
  const struct {
    const char* script;
    const char* text;
  } cases[] = {
      {"formatters.formatFileSize(1536)", "1.50 KB"},
      {"formatters.formatFileSize(1048575)", "1024.0 KB"},
      {"formatters.formatFileSize(-3)", "-3 B"},
      {"formatters.formatDateTime(new Date(2024, 2, 5, 9, 7, 42))", "05.03.2024, 09:07 Uhr"},
      {"formatters.formatDateTime(null)", "Noch nicht synchronisiert"},
      {"formatters.formatDateTime(undefined)", "Noch nicht synchronisiert"},
  };
  for (const auto& c : cases) {
    const QJSValue result = engine.evaluate(QString::fromUtf8(c.script));
    // A script that throws also yields a value with a text, so the error is ruled out first and
    // reported with the script that caused it.
    ASSERT_FALSE(result.isError()) << c.script << ": " << result.toString().toStdString();
    EXPECT_EQ(result.toString().toStdString(), c.text) << c.script;
  }
}

}  // namespace

// The closing line appears only when something is left over: three files with a limit of 3 fill
// the list without it, five leave "und 2 weitere". No files give no text, not even the heading.
TEST(FormatSkippedFiles, ListsTheFirstFewAndCountsTheRest) {
  const auto files = [](int n) {
    QList<FerrolynSkippedFile> list;
    for (int i = 1; i <= n; ++i) list.append({QStringLiteral("f%1.txt").arg(i), QStringLiteral("Fehler %1").arg(i)});
    return list;
  };
  const struct {
    int count;
    QString expected;
  } cases[] = {
      {0, QString()},
      {1, QStringLiteral("Übersprungen:\nf1.txt: Fehler 1")},
      {3, QStringLiteral("Übersprungen:\nf1.txt: Fehler 1\nf2.txt: Fehler 2\nf3.txt: Fehler 3")},
      {5, QStringLiteral("Übersprungen:\nf1.txt: Fehler 1\nf2.txt: Fehler 2\nf3.txt: Fehler 3\nund 2 weitere")},
  };
  for (const auto& c : cases) EXPECT_EQ(formatSkippedFiles(files(c.count), 3), c.expected) << c.count;
}

namespace {

// -1 marks a value as unknown and drops its part of the text, while a rate of 0 is known and shown
// as "0 B/s". Without a positive total nothing is written at all.
TEST(FormatTransfer, BytesThenRateThenTimeRemainingWhenKnown) {
  struct Case {
    qint64 done, total, rate, remaining;
    const char* expected;
  };
  // In the full row 157286400 bytes are left at 13107200 per second, which is 12 s. Minutes round
  // up, so 60 s are 1 minute and 61 s are 2; 3900 s are split into 1 hour and 5 minutes.
  const std::vector<Case> cases = {
      {0, -1, -1, -1, ""},
      {0, 0, -1, -1, ""},
      {1536, 3072, -1, -1, "1.50 KB von 3.00 KB"},
      {157286400, 314572800, 13107200, 12, "150.0 MB von 300.0 MB · 12.5 MB/s · noch 12 s"},
      {0, 314572800, 0, -1, "0 B von 300.0 MB · 0 B/s"},
      {1, 2, 1, 60, "1 B von 2 B · 1 B/s · noch 1 Min."},
      {1, 2, 1, 61, "1 B von 2 B · 1 B/s · noch 2 Min."},
      {1, 2, 1, 3600 + 5 * 60, "1 B von 2 B · 1 B/s · noch 1 Std. 5 Min."},
  };
  for (const Case& c : cases) {
    FerrolynSyncProgress progress;
    progress.bytesDone = c.done;
    progress.bytesTotal = c.total;
    progress.bytesPerSecond = c.rate;
    progress.secondsRemaining = c.remaining;
    EXPECT_EQ(formatTransfer(progress), QString::fromUtf8(c.expected)) << c.expected;
  }
}

}  // namespace
TEST(FormatConflicts, NamesEachPathAndItsCopyLikeSkippedFiles) {
  QList<FerrolynConflict> conflicts;
  EXPECT_EQ(formatConflicts(conflicts, 3), QString());
  for (int i = 1; i <= 4; ++i) {
    conflicts.append({QStringLiteral("Docs/b%1.txt").arg(i), QStringLiteral("b%1 (Konfliktkopie 2026-12-15 1430).txt").arg(i)});
  }
  // Four conflicts with a limit of 2 leave two to count. The folder is named only for the
  // original, while the copy is given by its file name.
  EXPECT_EQ(formatConflicts(conflicts, 2),
            QStringLiteral("Auf beiden Seiten geändert, beide Versionen behalten:\n"
                           "Docs/b1.txt – Cloud-Version: b1 (Konfliktkopie 2026-12-15 1430).txt\n"
                           "Docs/b2.txt – Cloud-Version: b2 (Konfliktkopie 2026-12-15 1430).txt\n"
                           "und 2 weitere"));
}
