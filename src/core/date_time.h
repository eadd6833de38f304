#pragma once

#include <QString>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// A point in time with microsecond precision that remembers whether it is
// meant as UTC or as local time (which only changes how it is written).
class DateTime {
 public:
  DateTime() = default;
  static DateTime fromMicroseconds(std::int64_t microsecondsSinceEpoch, bool isUtc);
  static DateTime fromMilliseconds(std::int64_t millisecondsSinceEpoch, bool isUtc);
  static DateTime now();  // local time

  // Parses the ISO-8601 forms the writer produces, plus a date alone, " "
  // for "T", a time without seconds, up to six fraction digits (more are
  // ignored) and "Z" or a numeric offset (the result is then UTC).
  static std::optional<DateTime> parse(std::string_view text);
  static std::optional<DateTime> parse(const QString& text);

  // E.g. 2024-03-05T14:07:09.120, microseconds only when not zero, "Z" for
  // UTC values, years outside 0..9999 with a sign and six digits.
  QString toIso8601String() const;
  // The same text in ASCII, written to `out`; returns its length.
  static constexpr std::size_t kIso8601Capacity = 48;
  std::size_t writeIso8601(char (&out)[kIso8601Capacity]) const;

  std::int64_t microsecondsSinceEpoch() const { return micros_; }
  // Whole milliseconds, rounded toward negative infinity.
  std::int64_t millisecondsSinceEpoch() const;
  bool isUtc() const { return utc_; }
  DateTime toUtc() const { return fromMicroseconds(micros_, true); }
  DateTime toLocal() const { return fromMicroseconds(micros_, false); }

  // Calendar fields in the value's own zone (UTC or local).
  struct Fields {
    std::int64_t year;
    int month, day, hour, minute, second, microsecond;
  };
  Fields fields() const;

  // Same instant and same zone flag.
  bool operator==(const DateTime&) const = default;
  std::strong_ordering compareInstant(const DateTime& other) const { return micros_ <=> other.micros_; }

 private:
  std::int64_t micros_ = 0;
  bool utc_ = false;
};
