/*
 * Turns dates, byte counts, skipped files, conflicts and transfer progress into the German texts
 * of the screens. The functions are pure; the larger ones are put together from the smaller, so a
 * transfer line uses the same size and time wording as elsewhere. Missing dates get a fixed
 * sentence, while empty lists and transfers of unknown size give an empty string.
 */
#include "utils/file_formatters.h"

#include <array>
#include <charconv>
#include <string>

namespace {

// Pads with a zero to two places: 7 becomes "07".
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

// Writes `value` (not negative) with `decimals` places, rounding halves
// upward on its exact binary value. printf would round such halves to even
// (1.125 -> "1.12"), which is not what the screens show.
std::string fixedHalfUp(double value, int decimals) {
  // Every double below 2^63 has at most 64 fraction digits, so this is exact.
  std::array<char, 400> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 64);
  std::string digits(buffer.data(), result.ptr);
  const std::size_t point = digits.find('.');
  // The first dropped digit alone decides: for 1.125 with two places it is the 5, so "1.12" is
  // raised to "1.13".
  const bool roundUp = digits[point + 1 + decimals] >= '5';
  // With no decimals the point is cut off too.
  digits.resize(decimals == 0 ? point : point + 1 + decimals);
  if (!roundUp) return digits;
  // Carries the one from the right, stepping over the point: each 9 turns to 0 until another digit
  // can take it.
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  // Reached only when all digits were 9, as when 9.996 is cut to "9.99" and becomes "10.00".
  return '1' + digits;
}

}  // namespace

QString formatDateTime(const std::optional<DateTime>& value) {
  if (!value) return QStringLiteral("Noch nicht synchronisiert");
  const DateTime::Fields f = value->fields();
  return QStringLiteral("%1.%2.%3, %4:%5 Uhr")
      .arg(twoDigits(f.day), twoDigits(f.month), QString::number(f.year), twoDigits(f.hour), twoDigits(f.minute));
}

QString formatFileSize(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // The unit stops at TB, so larger counts simply grow in number: 2048 TB stays "2048.0 TB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  // Bytes are shown whole, scaled values below 10 with two places and the rest with one: 1536
  // gives "1.50 KB", 15360 gives "15.0 KB".
  const int decimals = unit == 0 ? 0 : (value >= 10 ? 1 : 2);
  // Negative counts never leave "B", so they are whole numbers here.
  const std::string number = value < 0 ? '-' + fixedHalfUp(-value, decimals) : fixedHalfUp(value, decimals);
  return QString::fromStdString(number) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

namespace {

// A heading, then one line per entry up to `shown`, then "und N weitere".
template <typename Entry, typename Line>
QString formatListed(const QString& heading, const QList<Entry>& entries, qsizetype shown, Line line) {
  // Without entries there is no heading either, so callers can test the text for emptiness.
  if (entries.isEmpty()) return {};
  QString text = heading;
  for (qsizetype i = 0; i < entries.size() && i < shown; ++i) text += u'\n' + line(entries.at(i));
  // Five entries with three shown end in "und 2 weitere".
  if (entries.size() > shown) text += QStringLiteral("\nund %1 weitere").arg(entries.size() - shown);
  return text;
}

}  // namespace

QString formatSkippedFiles(const QList<FerrolynSkippedFile>& skipped, qsizetype shown) {
  return formatListed(QStringLiteral("Übersprungen:"), skipped, shown, [](const FerrolynSkippedFile& file) {
    return file.path + QStringLiteral(": ") + file.message;
  });
}

QString formatConflicts(const QList<FerrolynConflict>& conflicts, qsizetype shown) {
  return formatListed(QStringLiteral("Auf beiden Seiten geändert, beide Versionen behalten:"), conflicts, shown,
                      [](const FerrolynConflict& conflict) {
                        return conflict.path + QStringLiteral(" – Cloud-Version: ") + conflict.copy;
                      });
}

QString formatRemaining(qint64 seconds) {
  if (seconds < 60) return QStringLiteral("%1 s").arg(qMax<qint64>(seconds, 0));
  // Rounds up to full minutes, so 61 seconds read "2 Min." and 3599 seconds reach 60 minutes and
  // read "1 Std. 0 Min.".
  const qint64 minutes = (seconds + 59) / 60;
  if (minutes < 60) return QStringLiteral("%1 Min.").arg(minutes);
  return QStringLiteral("%1 Std. %2 Min.").arg(minutes / 60).arg(minutes % 60);
}

QString formatTransfer(const FerrolynSyncProgress& progress) {
  if (progress.bytesTotal <= 0) return {};
  QString text = formatFileSize(progress.bytesDone) + QStringLiteral(" von ") + formatFileSize(progress.bytesTotal);
  // A negative rate or remaining time means unknown and drops that part; zero is still shown, as
  // "0 B/s".
  if (progress.bytesPerSecond >= 0) text += QStringLiteral(" · ") + formatFileSize(progress.bytesPerSecond) + QStringLiteral("/s");
  if (progress.secondsRemaining >= 0) text += QStringLiteral(" · noch ") + formatRemaining(progress.secondsRemaining);
  return text;
}
