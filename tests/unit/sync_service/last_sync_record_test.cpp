/*
 * Checks how the record of the last sync run is written to JSON and read back. The first test pins
 * the exact text and round-trips a full record and one of a failed run. The second feeds in
 * damaged or partial values and checks what is still accepted.
 */
#include <gtest/gtest.h>

#include "services/last_sync_record.h"
#include "support/qt_printers.h"

namespace {

TEST(LastSyncRecord, RoundTripsCountsSkippedFilesConflictsAndErrorInLocalTime) {
  // The first four numbers are localFiles, uploaded, downloaded and cloudFiles; the 1 after the
  // skipped list is updatedFromCloud.
  const LastSyncRecord record{
      FerrolynSyncResult{3, 1, 2, 5, {{QStringLiteral("Sub/ä.txt"), QStringLiteral("Cloud-Upload fehlgeschlagen (403).")}}, 1,
                         {{QStringLiteral("b.txt"), QStringLiteral("b (Konfliktkopie 2025-03-01 1505).txt")}}},
      DateTime::fromMilliseconds(1'740'837'909'123, false), QStringLiteral("Cloud-Upload fehlgeschlagen (403).")};
  const Json stored = lastSyncRecordToJson(record);
  EXPECT_EQ(stored.dump(),
            R"({"at":"2025-03-01T14:05:09.123Z","localFiles":3,"uploaded":1,"downloaded":2,"cloudFiles":5,)"
            R"("skipped":[{"path":"Sub/ä.txt","message":"Cloud-Upload fehlgeschlagen (403)."}],)"
            R"("updatedFromCloud":1,"conflicts":[{"path":"b.txt","copy":"b (Konfliktkopie 2025-03-01 1505).txt"}],)"
            R"("errorMessage":"Cloud-Upload fehlgeschlagen (403)."})");
  EXPECT_EQ(lastSyncRecordFromJson(stored), record);

  // A record without a time stays valid as long as it has an error text, here with all counts at
  // their defaults.
  const LastSyncRecord failedFirst{{}, std::nullopt, QStringLiteral("Der Ferrolyn-Dienst antwortet nicht.")};
  EXPECT_EQ(lastSyncRecordFromJson(lastSyncRecordToJson(failedFirst)), failedFirst);
}

TEST(LastSyncRecord, ReadsLenientlyAndNeedsATimeOrAnError) {
  struct Case {
    const char* name;
    Json json;
    std::optional<FerrolynSyncResult> result;  // none: no record
  };
  // The text "7" is read as 7, and 2.9 is cut to 2, not rounded. A record counts when it has a
  // readable time or a non-blank error; counts alone give none.
  const std::vector<Case> cases = {
      {"text and fraction counts", {{"localFiles", "7"}, {"uploaded", 2.9}, {"at", "2025-03-01T14:05:09.123Z"}},
       FerrolynSyncResult{7, 2, 0, 0}},
      {"malformed skipped entries left out",
       {{"at", "2025-03-01T14:05:09Z"}, {"skipped", Json::array({Json{{"path", "a"}}, 3, Json{{"path", "b"}, {"message", "m"}}})}},
       FerrolynSyncResult{0, 0, 0, 0, {{QStringLiteral("b"), QStringLiteral("m")}}}},
      {"an error alone", {{"errorMessage", "kaputt"}}, FerrolynSyncResult{}},
      {"counts alone", {{"localFiles", 3}}, std::nullopt},
      {"unreadable time", {{"at", "gestern"}}, std::nullopt},
      {"blank error", {{"errorMessage", "  "}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<LastSyncRecord> record = lastSyncRecordFromJson(c.json);
    // Also guards *c.result below: a record where none was expected ends the test here.
    ASSERT_EQ(record.has_value(), c.result.has_value()) << c.name;
    if (record) {
      EXPECT_EQ(record->result, *c.result) << c.name;
      if (record->at) {
        EXPECT_FALSE(record->at->isUtc()) << c.name;
      }
    }
  }
}

}  // namespace
