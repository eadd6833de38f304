/*
 * Pins the JSON that snapshotJson builds from a CtlSnapshot, together with the time format and the
 * error check that go with it. One test fills a snapshot and compares the whole dumped text,
 * another leaves values unset and looks at single members. Times are printed in local time, so
 * tests that expect one first fix the zone to Berlin.
 */
#include <gtest/gtest.h>

#include "snapshot.h"
#include "support/fixed_time_zone.h"
#include "support/qt_printers.h"

namespace {

// 2025-03-01 14:05:09.123456 UTC.
const DateTime kMarch = DateTime::fromMicroseconds(1'740'837'909'123'456, false);

// Leaves infoMessage unset and gives the second folder no addedAt, so the full dump also covers
// null beside filled values. The umlauts and German quotes must come out as plain UTF-8, not as
// escapes.
CtlSnapshot fullSnapshot() {
  CtlSnapshot snapshot;
  snapshot.signedIn = true;
  snapshot.account = QStringLiteral("anna@example.com");
  snapshot.statusLabel = QStringLiteral("Fehler");
  FerrolynSyncFolder root;
  root.path = QStringLiteral("/home/anna/Belege");
  root.addedAt = kMarch;
  FerrolynSyncFolder scans;
  scans.path = QStringLiteral("/home/anna/Über uns");
  scans.cloudPrefix = QStringLiteral("ber uns");
  snapshot.folders = {root, scans};
  // Filled by position: 3 local files, 1 uploaded, 2 downloaded, 5 cloud files, the skipped list,
  // 1 updated from the cloud, then the conflicts. The JSON puts updatedFromCloud before
  // cloudFiles, so the two orders differ.
  snapshot.lastResult = FerrolynSyncResult{
      3, 1, 2, 5, {{QStringLiteral("Sub/x.txt"), QStringLiteral("Die lokale Datei wurde nicht gefunden.")}}, 1,
      {{QStringLiteral("Bericht.txt"), QStringLiteral("Bericht (Konfliktkopie 2025-03-01 1505).txt")}}};
  snapshot.lastSyncAt = kMarch;
  snapshot.usage = FerrolynUsage{1536, 2147483648, 5};
  snapshot.errorMessage = QStringLiteral("Ferrolyn darf auf „Belege“ nicht zugreifen.");
  snapshot.unwatchedFolders = {QStringLiteral("/home/anna/Über uns")};
  return snapshot;
}

TEST(SnapshotJson, HasTheStableKeysInTheirOrder) {
  const FixedTimeZone berlin("Europe/Berlin");
  // Comparing text rather than parsed values makes key order count. The time 14:05:09.123456 UTC
  // becomes 15:05:09.123+01:00: one hour is added and the last three digits are dropped.
  EXPECT_EQ(snapshotJson(fullSnapshot()).dump(),
            R"({"signedIn":true,"account":"anna@example.com","statusLabel":"Fehler",)"
            R"("folders":[{"path":"/home/anna/Belege","cloudPrefix":"","addedAt":"2025-03-01T15:05:09.123+01:00"},)"
            R"({"path":"/home/anna/Über uns","cloudPrefix":"ber uns","addedAt":null}],)"
            R"("lastResult":{"localFiles":3,"uploaded":1,"downloaded":2,"updatedFromCloud":1,"cloudFiles":5},)"
            R"("skipped":[{"path":"Sub/x.txt","message":"Die lokale Datei wurde nicht gefunden."}],)"
            R"("conflicts":[{"path":"Bericht.txt","copy":"Bericht (Konfliktkopie 2025-03-01 1505).txt"}],)"
            R"("lastSyncAt":"2025-03-01T15:05:09.123+01:00",)"
            R"("usage":{"usedBytes":1536,"storageBytes":2147483648,"fileCount":5},)"
            R"("errorMessage":"Ferrolyn darf auf „Belege“ nicht zugreifen.","infoMessage":null,)"
            R"("unwatchedFolders":["/home/anna/Über uns"]})");
}

TEST(SnapshotJson, AbsentValuesAreNullAndCountsStayNumbers) {
  CtlSnapshot snapshot;
  snapshot.account = QStringLiteral("Nicht angemeldet");
  snapshot.statusLabel = QStringLiteral("Nicht angemeldet");
  snapshot.infoMessage = QStringLiteral("Du wurdest abgemeldet.");
  const Json json = snapshotJson(snapshot);
  EXPECT_EQ(json["signedIn"], false);
  EXPECT_TRUE(json["folders"].is_array());
  EXPECT_TRUE(json["folders"].empty());
  EXPECT_EQ(json["lastResult"]["localFiles"], 0);
  EXPECT_TRUE(json["skipped"].is_array());
  EXPECT_TRUE(json["skipped"].empty());
  EXPECT_TRUE(json["conflicts"].is_array());
  EXPECT_TRUE(json["conflicts"].empty());
  EXPECT_TRUE(json["lastSyncAt"].is_null());
  EXPECT_TRUE(json["usage"].is_null());
  EXPECT_TRUE(json["errorMessage"].is_null());
  EXPECT_EQ(json["infoMessage"], "Du wurdest abgemeldet.");
  EXPECT_EQ(json["unwatchedFolders"], Json::array());
}

// Berlin is two hours ahead of UTC in July, so 10:00 UTC reads 12:00 with +02:00, even though the
// value is built as a UTC time.
TEST(SnapshotJson, TimesCarryTheirOffsetAlsoInSummer) {
  const FixedTimeZone berlin("Europe/Berlin");
  // 2025-07-01 10:00:00 UTC.
  EXPECT_EQ(isoTimeWithOffset(DateTime::fromMilliseconds(1'751'364'000'000, true)),
            QStringLiteral("2025-07-01T12:00:00.000+02:00"));
}

TEST(SnapshotError, BlankMessagesAreNoError) {
  CtlSnapshot snapshot;
  EXPECT_FALSE(snapshot.hasError());
  snapshot.errorMessage = QStringLiteral("  ");
  EXPECT_FALSE(snapshot.hasError());
  snapshot.errorMessage = QStringLiteral("Bitte melde dich zuerst an.");
  EXPECT_TRUE(snapshot.hasError());
}

}  // namespace
