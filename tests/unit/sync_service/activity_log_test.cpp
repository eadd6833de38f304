/*
 * Checks the stored form of one file event and the merging of a run's events into the kept list.
 * The first test turns events into JSON and back, then feeds in records that cannot be read. The
 * second hands withNewActivity an older and a newer list and looks at order and length.
 */
#include <gtest/gtest.h>

#include "services/activity_log.h"
#include "support/qt_printers.h"

namespace {

using Kind = FerrolynActivity::Kind;

// Counts minutes from 2025-03-01 14:00 UTC, so minute 5 is 14:05. The false asks for a local time,
// which toJson still has to write in UTC.
FerrolynActivity event(int minute, Kind kind, const char* path) {
  return FerrolynActivity{DateTime::fromMilliseconds(1'740'837'600'000 + minute * 60'000LL, false), kind,
                          QString::fromUtf8(path)};
}

TEST(FerrolynActivity, StoresKindByNameAndTimeInUtcAndReadsLeniently) {
  const FerrolynActivity skipped = event(0, Kind::Skipped, "Belege/Über.pdf");
  EXPECT_EQ(skipped.toJson().dump(), R"({"at":"2025-03-01T14:00:00.000Z","kind":"skipped","path":"Belege/Über.pdf"})");
  for (const Kind kind : {Kind::Uploaded, Kind::Downloaded, Kind::Skipped, Kind::Conflict}) {
    const FerrolynActivity original = event(1, kind, "a.txt");
    EXPECT_EQ(FerrolynActivity::fromJson(original.toJson()), original);
  }
  EXPECT_EQ(event(0, Kind::Uploaded, "a").label(), QStringLiteral("hochgeladen"));
  EXPECT_EQ(event(0, Kind::Downloaded, "a").label(), QStringLiteral("heruntergeladen"));
  EXPECT_EQ(event(0, Kind::Skipped, "a").label(), QStringLiteral("übersprungen"));
  EXPECT_EQ(event(0, Kind::Conflict, "a").label(), QStringLiteral("Konflikt"));

  // Each value breaks one rule: an unknown kind, a time that is no date, an empty path, a missing
  // time, and no object at all.
  const std::vector<Json> unreadable = {
      Json{{"at", "2025-03-01T14:00:00Z"}, {"kind", "renamed"}, {"path", "a"}},
      Json{{"at", "gestern"}, {"kind", "uploaded"}, {"path", "a"}},
      Json{{"at", "2025-03-01T14:00:00Z"}, {"kind", "uploaded"}, {"path", ""}},
      Json{{"kind", "uploaded"}, {"path", "a"}},
      Json::array(),
  };
  for (const Json& json : unreadable) EXPECT_EQ(FerrolynActivity::fromJson(json), std::nullopt) << json.dump();
}

TEST(ActivityLog, NewestFirstAndNeverMoreThanTheLimit) {
  const QList<FerrolynActivity> stored = {event(5, Kind::Downloaded, "old-2"), event(4, Kind::Uploaded, "old-1")};
  // A run hands over its events oldest first, so they come back reversed in front of the stored
  // list, which already is newest first.
  const QList<FerrolynActivity> ran = {event(6, Kind::Uploaded, "first"), event(7, Kind::Skipped, "second")};
  EXPECT_EQ(withNewActivity(stored, ran),
            (QList<FerrolynActivity>{ran[1], ran[0], stored[0], stored[1]}));

  QList<FerrolynActivity> many;
  for (int i = 0; i < 70; ++i) many.append(event(i, Kind::Uploaded, "f"));
  const QList<FerrolynActivity> bounded = withNewActivity(stored, many);
  ASSERT_EQ(bounded.size(), kActivityLimit);
  // Of 70 events the newest kActivityLimit survive: index 69 comes first, index 70 -
  // kActivityLimit last, and both stored entries drop out.
  EXPECT_EQ(bounded.front(), many.back());
  EXPECT_EQ(bounded.back(), many[70 - kActivityLimit]);
}

}  // namespace
