#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrolyn::server {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

// "2026-03-01T14:05:09.123Z": the form the client parses for "updatedAt".
std::string isoUtcMillis(TimePoint time);
// "2026-03-01T14:05:09Z": the form blob SAS "se" expects.
std::string isoUtcSeconds(TimePoint time);
// "Sun, 01 Mar 2026 14:05:09 GMT" (RFC 1123), as HTTP and x-ms-date use it.
std::string httpDate(TimePoint time);
std::optional<TimePoint> parseHttpDate(std::string_view text);
std::int64_t unixSeconds(TimePoint time);

}  // namespace ferrolyn::server
