/*
 * Converts between microseconds since 1970 and calendar text, in UTC or the system's local zone.
 * Writing splits the count into seconds and a remainder, shifts by the local offset unless the
 * value is UTC, and turns days into a date; parsing walks the text with a cursor and goes the
 * opposite way. The splits into seconds, days and 400-year eras round downward, so instants before
 * 1970 still get remainders that are not negative.
 */
#include "core/date_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Built-in division drops toward zero, so -1 / 1000 is 0; here the non-zero remainder and
// differing signs make it -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Five months from March on have 153 days, and the rounding spreads them as 31, 30, 31, 30, 31;
  // April 1 gives (153 + 2) / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-03-01 the era is 5 and the day within it 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil: 19783 becomes 739251, era 5, day 8766, year 24 of the era and day
// 0 of that year, hence 2024-03-01.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 gives 145999 / 365 = 399, where it would otherwise reach 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

int daysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Offset of local time from UTC, in seconds, at the given instant.
std::int64_t localOffsetAt(std::int64_t utcSeconds) {
  std::time_t t = static_cast<std::time_t>(utcSeconds);
  std::tm tm{};
  // An instant that localtime_r cannot convert is treated as having no offset.
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The instant whose local wall-clock reading is `wallSeconds` (seconds of
// the wall clock counted as if it were UTC).
std::int64_t localWallToUtc(std::int64_t wallSeconds) {
  // The first lookup treats the wall reading as UTC and can land on the wrong side of a clock
  // change; the second uses the corrected instant. If +1 turns to +2 at 01:00 UTC, wall time 01:30
  // first gets +2, so the guess is 23:30 the day before; there the offset is +1, which gives 00:30
  // UTC.
  std::int64_t guess = wallSeconds - localOffsetAt(wallSeconds);
  return wallSeconds - localOffsetAt(guess);
}

// Reads text from left to right without copying it, so the text must outlive the cursor. A take()
// that does not match consumes nothing, which lets parse() probe for optional separators.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  bool atEnd() const { return pos_ == text_.size(); }
  bool take(char c) {
    if (!atEnd() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peekDigit() const { return !atEnd() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  // Reads between `min` and `max` digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < max && peekDigit()) {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (count) *count = n;
    if (n < min) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

DateTime DateTime::fromMicroseconds(std::int64_t microsecondsSinceEpoch, bool isUtc) {
  DateTime value;
  value.micros_ = microsecondsSinceEpoch;
  value.utc_ = isUtc;
  return value;
}

DateTime DateTime::fromMilliseconds(std::int64_t millisecondsSinceEpoch, bool isUtc) {
  return fromMicroseconds(millisecondsSinceEpoch * 1000, isUtc);
}

DateTime DateTime::now() {
  using namespace std::chrono;
  return fromMicroseconds(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(), false);
}

std::int64_t DateTime::millisecondsSinceEpoch() const { return floorDiv(micros_, 1000); }

DateTime::Fields DateTime::fields() const {
  std::int64_t seconds = floorDiv(micros_, kMicrosPerSecond);
  // One microsecond before 1970 gives second -1 and 999,999 here, not a negative fraction.
  const int micro = static_cast<int>(micros_ - seconds * kMicrosPerSecond);
  if (!utc_) seconds += localOffsetAt(seconds);
  const std::int64_t days = floorDiv(seconds, 86'400);
  const std::int64_t secondOfDay = seconds - days * 86'400;
  Fields f{};
  civilFromDays(days, f.year, f.month, f.day);
  f.hour = static_cast<int>(secondOfDay / 3600);
  f.minute = static_cast<int>(secondOfDay / 60 % 60);
  f.second = static_cast<int>(secondOfDay % 60);
  f.microsecond = micro;
  return f;
}

QString DateTime::toIso8601String() const {
  char text[kIso8601Capacity];
  return QString::fromLatin1(text, static_cast<qsizetype>(writeIso8601(text)));
}

std::size_t DateTime::writeIso8601(char (&out)[kIso8601Capacity]) const {
  const Fields f = fields();
  const auto year = static_cast<long long>(f.year);
  int length = year >= 0 && year <= 9999 ? std::snprintf(out, sizeof out, "%04lld", year)
                                         : std::snprintf(out, sizeof out, "%c%06lld", year < 0 ? '-' : '+', year < 0 ? -year : year);
  // The 64-bit count limits years to six digits, so the longest text has 30 characters and fits
  // the buffer.
  length += std::snprintf(out + length, sizeof out - static_cast<std::size_t>(length), "-%02d-%02dT%02d:%02d:%02d.%03d",
                          f.month, f.day, f.hour, f.minute, f.second, f.microsecond / 1000);
  if (f.microsecond % 1000 != 0) {
    length += std::snprintf(out + length, sizeof out - static_cast<std::size_t>(length), "%03d", f.microsecond % 1000);
  }
  // This overwrites the terminator, so the returned length marks the end of the text.
  if (utc_) out[length++] = 'Z';
  return static_cast<std::size_t>(length);
}

// The temporary string lives until the inner parse() has returned, and the result keeps no view of
// it.
std::optional<DateTime> DateTime::parse(const QString& text) { return parse(std::string_view(text.toStdString())); }

std::optional<DateTime> DateTime::parse(std::string_view text) {
  Cursor in(text);
  const bool negativeYear = in.take('-');
  if (!negativeYear) in.take('+');
  auto year = in.digits(4, 6);
  if (!year) return std::nullopt;
  const std::int64_t y = negativeYear ? -*year : *year;
  in.take('-');
  auto month = in.digits(2, 2);
  if (!month) return std::nullopt;
  in.take('-');
  auto day = in.digits(2, 2);
  if (!day) return std::nullopt;
  // The month is checked before daysInMonth() uses it as a table index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(y, static_cast<int>(*month))) return std::nullopt;

  std::int64_t hour = 0, minute = 0, second = 0, micro = 0;
  bool utc = false;
  std::int64_t offsetSeconds = 0;
  if (!in.atEnd()) {
    if (!in.take('T') && !in.take(' ')) return std::nullopt;
    auto h = in.digits(2, 2);
    if (!h) return std::nullopt;
    hour = *h;
    in.take(':');
    if (auto m = in.digits(2, 2)) {
      minute = *m;
      in.take(':');
      if (auto s = in.digits(2, 2)) {
        second = *s;
        if (in.take('.') || in.take(',')) {
          std::size_t count = 0;
          auto fraction = in.digits(1, 6, &count);
          if (!fraction) return std::nullopt;
          micro = *fraction;
          // Scales a short fraction to microseconds: ".12" reads as 12 with two digits and is
          // multiplied by ten four times, giving 120,000.
          for (std::size_t i = count; i < 6; ++i) micro *= 10;
          while (in.peekDigit()) in.digits(1, 1);
        }
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    in.take(' ');
    if (in.take('Z') || in.take('z')) {
      utc = true;
    } else if (!in.atEnd()) {
      const bool plus = in.take('+');
      if (!plus && !in.take('-')) return std::nullopt;
      auto oh = in.digits(2, 2);
      if (!oh) return std::nullopt;
      in.take(':');
      std::int64_t om = in.digits(2, 2).value_or(0);
      if (*oh > 23 || om > 59) return std::nullopt;
      // The offset is how far the written time is ahead of UTC, so it is subtracted below:
      // 14:00+02:00 becomes 12:00 UTC.
      offsetSeconds = (plus ? 1 : -1) * (*oh * 3600 + om * 60);
      utc = true;
    }
    if (!in.atEnd()) return std::nullopt;
  }

  const std::int64_t wall = daysFromCivil(y, static_cast<int>(*month), static_cast<int>(*day)) * 86'400 +
                            hour * 3600 + minute * 60 + second;
  // Text without a zone is read as local time, so a date alone means local midnight.
  const std::int64_t seconds = utc ? wall - offsetSeconds : localWallToUtc(wall);
  return fromMicroseconds(seconds * kMicrosPerSecond + micro, utc);
}
