/*
 * Checks how DateTime turns microseconds since 1970 into ISO 8601 text and back. A value carries a
 * UTC flag that changes the notation but not the instant: UTC text ends in Z, local text has no
 * zone. Local results therefore depend on the process's time zone, which the fixture pins.
 */
#include <gtest/gtest.h>

#include "core/date_time.h"
#include "support/fixed_time_zone.h"

namespace {

// Local time is fixed for these tests so that expected texts are stable.
class DateTimeTest : public ::testing::Test {
 private:
  // A member, so the zone holds for the whole test body. Berlin is never at UTC+0 here, so taking
  // local time for UTC shows as a wrong hour.
  FixedTimeZone zone_{"Europe/Berlin"};
};

constexpr std::int64_t kMarch5th2024Utc = 1709647629120000;  // 2024-03-05T14:07:09.120Z

struct WriteCase {
  std::int64_t micros;
  bool utc;
  const char* text;
};

TEST_F(DateTimeTest, WritesIsoTextWithMillisecondsAndZoneOnlyForUtc) {
  // The fraction has three digits, and six only if microseconds are left over: 456 more turns .120
  // into .120456. Years beyond four digits and negative ones get a sign and six digits. The value
  // -1 lies before 1970 and must borrow from the previous second, giving 23:59:59.999999.
  const WriteCase cases[] = {
      {kMarch5th2024Utc, true, "2024-03-05T14:07:09.120Z"},
      {kMarch5th2024Utc, false, "2024-03-05T15:07:09.120"},
      {kMarch5th2024Utc + 456, true, "2024-03-05T14:07:09.120456Z"},
      {0, true, "1970-01-01T00:00:00.000Z"},
      {0, false, "1970-01-01T01:00:00.000"},
      {-1, true, "1969-12-31T23:59:59.999999Z"},
      {253402300800000000, true, "+010000-01-01T00:00:00.000Z"},   // year 10000
      {-62167219200000000 - 86400000000LL, true, "-000001-12-31T00:00:00.000Z"},
      {-62135596800000000, true, "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTime::fromMicroseconds(c.micros, c.utc).toIso8601String().toStdString(), c.text) << c.micros;
  }
}

struct ParseCase {
  const char* text;
  std::int64_t micros;
  bool utc;
};

TEST_F(DateTimeTest, ParsesTheWrittenFormsAndTheLenientOnes) {
  // Text with an offset is converted and flagged as UTC: 13:37 at -0030 is 14:07Z. A date alone
  // means local midnight, here 23:00 UTC of the day before.
  const ParseCase cases[] = {
      {"2024-03-05T14:07:09.120Z", kMarch5th2024Utc, true},
      {"2024-03-05T14:07:09.120456Z", kMarch5th2024Utc + 456, true},
      {"2024-03-05T14:07:09.1204569Z", kMarch5th2024Utc + 456, true},  // 7th digit ignored
      {"2024-03-05 14:07:09.12Z", kMarch5th2024Utc, true},
      {"2024-03-05T15:07:09.120+01:00", kMarch5th2024Utc, true},
      {"2024-03-05T13:37:09.120-0030", kMarch5th2024Utc, true},
      {"2024-03-05T15:07:09.120", kMarch5th2024Utc, false},  // local, Berlin is UTC+1 in March
      {"2024-03-05", 1709593200000000, false},
      {"2024-03-05T14:07Z", 1709647620000000, true},
      {"+010000-01-01T00:00:00.000Z", 253402300800000000, true},
      {"-000001-12-31T00:00:00.000Z", -62167219200000000 - 86400000000LL, true},
      {"2024-07-01T12:00:00", 1719828000000000, false},  // summer time, UTC+2
  };
  for (const auto& c : cases) {
    auto parsed = DateTime::parse(std::string_view(c.text));
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->microsecondsSinceEpoch(), c.micros) << c.text;
    EXPECT_EQ(parsed->isUtc(), c.utc) << c.text;
  }
}

TEST_F(DateTimeTest, RejectsOtherText) {
  // Month and day need two digits, a point needs digits after it, and 30 February is refused, not
  // carried over into March.
  for (const char* text : {"", "2024", "2024-3-5", "2024-02-30", "2024-13-01", "2024-03-05T25:00", "2024-03-05T14:07:09.",
                           "yesterday", "2024-03-05T14:07:09Zjunk", "2024-03-05X14:07"}) {
    EXPECT_FALSE(DateTime::parse(std::string_view(text)).has_value()) << text;
  }
}

TEST_F(DateTimeTest, WrittenTextReadsBackAsTheSameValue) {
  for (std::int64_t micros : {kMarch5th2024Utc, kMarch5th2024Utc + 1, std::int64_t{-300000}, std::int64_t{0}}) {
    for (bool utc : {true, false}) {
      const DateTime value = DateTime::fromMicroseconds(micros, utc);
      // Local text names no zone, so it gives the same instant back only while the zone is
      // unchanged.
      EXPECT_EQ(DateTime::parse(value.toIso8601String()), value) << value.toIso8601String().toStdString();
    }
  }
}

TEST_F(DateTimeTest, MillisecondsRoundTowardNegativeInfinity) {
  EXPECT_EQ(DateTime::fromMicroseconds(2500900, false).millisecondsSinceEpoch(), 2500);
  EXPECT_EQ(DateTime::fromMicroseconds(-300000, false).millisecondsSinceEpoch(), -300);
  // Plain integer division would cut -300001 / 1000 to -300; rounding down gives -301, so times
  // before 1970 do not move later.
  EXPECT_EQ(DateTime::fromMicroseconds(-300001, false).millisecondsSinceEpoch(), -301);
}

}  // namespace
