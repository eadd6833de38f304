/*
 * Checks the time texts in both directions: a fixed instant written as ISO and HTTP dates, and an
 * HTTP date read back, with malformed texts giving no value.
 */
#include "time_text.h"

#include <gtest/gtest.h>

namespace ferrolyn::server {
namespace {

TEST(TimeTextTest, FormatsUtcTexts) {
  const TimePoint time = TimePoint(std::chrono::milliseconds(1772373909123));  // 2026-03-01T14:05:09.123Z
  EXPECT_EQ(isoUtcMillis(time), "2026-03-01T14:05:09.123Z");
  EXPECT_EQ(isoUtcSeconds(time), "2026-03-01T14:05:09Z");
  EXPECT_EQ(httpDate(time), "Sun, 01 Mar 2026 14:05:09 GMT");
  // Seven milliseconds after the epoch: the fraction must be padded to three digits.
  EXPECT_EQ(isoUtcMillis(TimePoint(std::chrono::milliseconds(7))), "1970-01-01T00:00:00.007Z");
}

TEST(TimeTextTest, ParsesHttpDates) {
  const auto parsed = parseHttpDate("Sun, 01 Mar 2026 14:05:09 GMT");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(unixSeconds(*parsed), 1772373909);
  for (const char* text : {"", "yesterday", "Sun, 01 Foo 2026 14:05:09 GMT", "Sun, 01 Mar 2026"}) {
    EXPECT_FALSE(parseHttpDate(text)) << text;
  }
}

}  // namespace
}  // namespace ferrolyn::server
