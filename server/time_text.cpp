/*
 * Turns system-clock time points into UTC text in ISO and HTTP forms, and reads the HTTP form
 * back. The writers break an instant into calendar fields through one helper; the ISO forms then
 * go through strftime, while the HTTP form is printed from fixed name tables.
 */
#include "time_text.h"

#include <cstdio>
#include <ctime>

namespace ferrolyn::server {
namespace {

std::tm utcParts(TimePoint time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::string formatted(TimePoint time, const char* pattern) {
  const std::tm parts = utcParts(time);
  char text[64];
  // strftime returns 0 when the text does not fit the buffer, so the result is then an empty
  // string.
  const std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
  return std::string(text, length);
}

}  // namespace

std::string isoUtcMillis(TimePoint time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return formatted(time, "%Y-%m-%dT%H:%M:%S") + fraction + "Z";
}

std::string isoUtcSeconds(TimePoint time) { return formatted(time, "%Y-%m-%dT%H:%M:%SZ"); }

std::string httpDate(TimePoint time) {
  // strftime's %a/%b follow the locale; the protocol wants the English names.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm parts = utcParts(time);
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, so March 2026 arrives as 126 and 2; tm_wday is 0
  // on Sunday, which fixes the order of `days`.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday],
                parts.tm_mday, months[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return text;
}

std::optional<TimePoint> parseHttpDate(std::string_view text) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // sscanf needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  char weekday[4] = {};
  char month[4] = {};
  std::tm parts{};
  if (std::sscanf(copy.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", weekday, &parts.tm_mday, month,
                  &parts.tm_year, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 7) {
    return std::nullopt;
  }
  // -1 stands for a month name that matches none of the twelve.
  parts.tm_mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == months[i]) parts.tm_mon = i;
  }
  if (parts.tm_mon < 0 || parts.tm_mday < 1 || parts.tm_mday > 31) return std::nullopt;
  parts.tm_year -= 1900;
  // timegm reads the fields as UTC; mktime would apply the server's own zone.
  return Clock::from_time_t(timegm(&parts));
}

std::int64_t unixSeconds(TimePoint time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace ferrolyn::server
