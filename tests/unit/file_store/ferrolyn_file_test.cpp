/*
 * Checks how FerrolynFile turns into JSON and back, and how a changed copy is made. fromJson must
 * accept incomplete or mistyped records and fall back to a default for a member it can't read,
 * while toJson writes a fixed set of keys in a fixed order. A table covers the fallbacks by
 * reading a record and looking at one member of its rewritten form. Local times carry no zone in
 * the JSON, so the fixture sets Berlin for every test here.
 */
#include <gtest/gtest.h>

#include "models/ferrolyn_file.h"
#include "support/ferrolyn_file_printer.h"
#include "support/fixed_time_zone.h"

namespace {

constexpr std::int64_t kMarch5th2024Utc = 1709647629120000;  // 2024-03-05T14:07:09.120Z, in microseconds

FerrolynFile fromText(const char* json) { return FerrolynFile::fromJson(Json::parse(json)); }

class FerrolynFileTest : public ::testing::Test {
 protected:
  // Lives as long as the test and must be in place before a record is parsed, since text without a
  // zone is read as local time.
  FixedTimeZone berlin{"Europe/Berlin"};
};

TEST_F(FerrolynFileTest, CompleteRecordSurvivesTheRoundTripKeyForKey) {
  const char* stored =
      R"({"id":"610d9dc7df29566c99e4251d93d13ed7e8f42cde","name":"a.jpg","relativePath":"Photos/2024/trip/a.jpg",)"
      R"("localPath":"/home/u/Bilder/trip/a.jpg","sizeBytes":5000000000,"modifiedAt":"2024-03-05T15:07:09.120456",)"
      R"("mimeType":"image/jpeg","cloudFileId":"f-1","cloudSizeBytes":4999,"cloudUpdatedAt":"2024-03-05T14:07:09.120Z",)"
      R"("isOnlineOnly":true})";
  const FerrolynFile file = fromText(stored);
  EXPECT_EQ(file.relativePath().toStdString(), "Photos/2024/trip/a.jpg");
  EXPECT_EQ(file.sizeBytes(), 5000000000);
  // "15:07:09.120456" has no zone, so it is Berlin time and equals 14:07:09.120456 UTC. The cloud
  // time ends in Z and stays UTC; both keep their form when written again.
  EXPECT_EQ(file.modifiedAt(), DateTime::fromMicroseconds(kMarch5th2024Utc + 456, false));
  EXPECT_EQ(file.cloudUpdatedAt(), DateTime::fromMicroseconds(kMarch5th2024Utc, true));
  EXPECT_TRUE(file.isOnlineOnly());
  EXPECT_EQ(file.toJson().dump(), Json::parse(stored).dump());
}

TEST_F(FerrolynFileTest, WritesAllElevenKeysInOrderWithNullForAbsentValues) {
  FerrolynFile::Fields fields;
  fields.id = QStringLiteral("i");
  fields.name = QStringLiteral("Grüße.txt");
  fields.relativePath = QStringLiteral("Docs/Grüße.txt");
  fields.localPath = QStringLiteral("/x/Grüße.txt");
  fields.sizeBytes = 12;
  fields.modifiedAt = DateTime::fromMicroseconds(kMarch5th2024Utc, true);
  EXPECT_EQ(FerrolynFile(fields).toJson().dump(),
            R"({"id":"i","name":"Grüße.txt","relativePath":"Docs/Grüße.txt","localPath":"/x/Grüße.txt",)"
            R"("sizeBytes":12,"modifiedAt":"2024-03-05T14:07:09.120Z","mimeType":null,"cloudFileId":null,)"
            R"("cloudSizeBytes":0,"cloudUpdatedAt":null,"isOnlineOnly":false})");
}

TEST_F(FerrolynFileTest, MissingModificationTimeIsTheEpochInLocalTimeAndIsWrittenWithoutZone) {
  const FerrolynFile file = fromText(R"({"name":"a.txt"})");
  EXPECT_EQ(file.modifiedAt(), DateTime::fromMilliseconds(0, false));
  // Berlin was at UTC+1 on that date, so the epoch in local time reads 01:00.
  EXPECT_EQ(file.toJson()["modifiedAt"], "1970-01-01T01:00:00.000");
}

struct ReadCase {
  const char* json;
  const char* member;    // key in toJson() of the result
  const char* expected;  // that member, as JSON text
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.json << " -> " << c.member; }

// Derives from the fixture to keep the Berlin zone for the rows with times; their expected text
// depends on it.
class FerrolynFileReadTest : public FerrolynFileTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FerrolynFileReadTest, ReadsEachMemberLeniently) {
  const ReadCase& c = GetParam();
  // Goes through toJson so that one table can cover members of different types. The dumped text
  // keeps the JSON type visible: "42" with quotes is a string, 12 without is a number.
  EXPECT_EQ(fromText(c.json).toJson()[c.member].dump(), c.expected);
}

// A missing name becomes "Datei", and a missing or null relativePath takes the name. Fractions are
// cut towards zero, so -12.9 gives -12. An offset is turned into UTC: 16:07+01:00 becomes 15:07Z.
// An unreadable modifiedAt falls back to the epoch, but an unreadable cloudUpdatedAt becomes null.
// Only a real JSON true sets isOnlineOnly, not "true" or 1.
INSTANTIATE_TEST_SUITE_P(
    Members, FerrolynFileReadTest,
    ::testing::Values(
        ReadCase{R"({})", "id", R"("")"}, ReadCase{R"({"id":42})", "id", R"("42")"},
        ReadCase{R"({"id":null})", "id", R"("")"},
        ReadCase{R"({})", "name", R"("Datei")"}, ReadCase{R"({"name":7.5})", "name", R"("7.5")"},
        ReadCase{R"({"name":"a.txt"})", "relativePath", R"("a.txt")"},
        ReadCase{R"({})", "relativePath", R"("Datei")"},
        ReadCase{R"({"name":"a.txt","relativePath":null})", "relativePath", R"("a.txt")"},
        ReadCase{R"({"name":"a.txt","relativePath":" B/a.txt "})", "relativePath", R"(" B/a.txt ")"},
        ReadCase{R"({})", "localPath", R"("")"},
        ReadCase{R"({"sizeBytes":"2048"})", "sizeBytes", "2048"},
        ReadCase{R"({"sizeBytes":12.9})", "sizeBytes", "12"},
        ReadCase{R"({"sizeBytes":-12.9})", "sizeBytes", "-12"},
        ReadCase{R"({"sizeBytes":"abc"})", "sizeBytes", "0"},
        ReadCase{R"({"sizeBytes":true})", "sizeBytes", "0"},
        ReadCase{R"({"sizeBytes":null})", "sizeBytes", "0"},
        ReadCase{R"({"cloudSizeBytes":"77"})", "cloudSizeBytes", "77"},
        ReadCase{R"({"cloudSizeBytes":[1]})", "cloudSizeBytes", "0"},
        ReadCase{R"({"modifiedAt":"2024-03-05"})", "modifiedAt", R"("2024-03-05T00:00:00.000")"},
        ReadCase{R"({"modifiedAt":"2024-03-05 16:07+01:00"})", "modifiedAt", R"("2024-03-05T15:07:00.000Z")"},
        ReadCase{R"({"modifiedAt":"yesterday"})", "modifiedAt", R"("1970-01-01T01:00:00.000")"},
        ReadCase{R"({"modifiedAt":""})", "modifiedAt", R"("1970-01-01T01:00:00.000")"},
        ReadCase{R"({"modifiedAt":0})", "modifiedAt", R"("1970-01-01T01:00:00.000")"},
        ReadCase{R"({"mimeType":"text/plain"})", "mimeType", R"("text/plain")"},
        ReadCase{R"({"mimeType":null})", "mimeType", "null"},
        ReadCase{R"({"cloudFileId":17})", "cloudFileId", R"("17")"},
        ReadCase{R"({})", "cloudFileId", "null"},
        ReadCase{R"({"cloudUpdatedAt":"2024-03-05T14:07:09.120Z"})", "cloudUpdatedAt", R"("2024-03-05T14:07:09.120Z")"},
        ReadCase{R"({"cloudUpdatedAt":"not a time"})", "cloudUpdatedAt", "null"},
        ReadCase{R"({"isOnlineOnly":true})", "isOnlineOnly", "true"},
        ReadCase{R"({"isOnlineOnly":"true"})", "isOnlineOnly", "false"},
        ReadCase{R"({"isOnlineOnly":1})", "isOnlineOnly", "false"}));

TEST_F(FerrolynFileTest, CopyWithChangesOnlyTheNamedFields) {
  const FerrolynFile original = fromText(R"({"name":"a.txt","sizeBytes":3,"mimeType":"text/plain"})");
  // The function edits a copy of the fields, so the original keeps its missing cloudFileId.
  // Working on the fields directly also allows a value to be cleared, as with mimeType here.
  const FerrolynFile uploaded = original.copyWith([](FerrolynFile::Fields& f) {
    f.cloudFileId = QStringLiteral("c-9");
    f.cloudSizeBytes = 3;
    f.mimeType.reset();
  });
  EXPECT_EQ(original.cloudFileId(), std::nullopt);
  EXPECT_EQ(uploaded.cloudFileId(), QStringLiteral("c-9"));
  EXPECT_EQ(uploaded.cloudSizeBytes(), 3);
  EXPECT_EQ(uploaded.mimeType(), std::nullopt);
  EXPECT_EQ(uploaded.relativePath(), original.relativePath());
  EXPECT_NE(uploaded, original);
}

}  // namespace
