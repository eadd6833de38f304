/*
 * Covers the stored form of sync folders and the helpers that clean folder names and compare
 * paths. Folders go through toJson and fromJson singly and through _decodeFolders as a list, which
 * drops unusable entries instead of failing. The helpers are static functions of the sync service,
 * so no service is created.
 */
#include <gtest/gtest.h>

#include "models/ferrolyn_sync_folder.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "support/fixed_time_zone.h"

namespace {

TEST(SyncFolderJson, WritesCompactKeysInOrderAndReadsBackExactly) {
  // The stored time has no zone suffix, so a fixed zone keeps its meaning independent of the
  // machine.
  FixedTimeZone zone("Europe/Berlin");
  FerrolynSyncFolder folder;
  folder.path = QStringLiteral("/Users/anna/Über uns");
  folder.cloudPrefix = QStringLiteral("ber uns");
  folder.bookmark = QStringLiteral("Ym9va21hcms=");
  folder.addedAt = DateTime::parse(QStringLiteral("2025-03-01T14:05:09.123456"));

  const QString text = QString::fromStdString(Json::array({folder.toJson()}).dump());
  // Key order is part of the compared text: a reordered toJson fails here even though the result
  // would still decode. The six decimals show that microseconds survive.
  EXPECT_EQ(text, QStringLiteral("[{\"path\":\"/Users/anna/Über uns\",\"cloudPrefix\":\"ber uns\","
                                 "\"bookmark\":\"Ym9va21hcms=\",\"addedAt\":\"2025-03-01T14:05:09.123456\"}]"));
  const QList<FerrolynSyncFolder> decoded = FerrolynDesktopSyncService::_decodeFolders(text);
  ASSERT_EQ(decoded.size(), 1);
  EXPECT_EQ(decoded.first(), folder);

  // An unset prefix becomes an empty string, while the two optional fields are written as null.
  FerrolynSyncFolder bare;
  bare.path = QStringLiteral("/a");
  EXPECT_EQ(bare.toJson().dump(), R"({"path":"/a","cloudPrefix":"","bookmark":null,"addedAt":null})");
}

TEST(SyncFolderJson, ReadsValuesLeniently) {
  // A number becomes its text, a missing prefix an empty string, and an unreadable time no time at
  // all.
  const FerrolynSyncFolder folder =
      FerrolynSyncFolder::fromJson(Json::parse(R"({"path":42,"bookmark":null,"addedAt":"gestern"})"));
  EXPECT_EQ(folder.path, QStringLiteral("42"));
  EXPECT_EQ(folder.cloudPrefix, QString());
  EXPECT_FALSE(folder.bookmark.has_value());
  EXPECT_FALSE(folder.addedAt.has_value());
}

struct DecodeCase {
  const char* name;
  std::optional<QString> stored;
  QStringList paths;
};

class DecodeFolders : public ::testing::TestWithParam<DecodeCase> {};

// Absent, blank, broken or non-array text gives an empty list. Inside an array, entries that are
// no object or have a blank path fall out, while duplicates stay in order: "/a", 7, "/a", "/b"
// yields "/a", "/a", "/b".
TEST_P(DecodeFolders, KeepsOnlyUsableObjectsOrNothing) {
  QStringList paths;
  for (const FerrolynSyncFolder& folder : FerrolynDesktopSyncService::_decodeFolders(GetParam().stored)) {
    paths.append(folder.path);
  }
  EXPECT_EQ(paths, GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeFolders,
    ::testing::Values(DecodeCase{"absent", std::nullopt, {}}, DecodeCase{"blank", QStringLiteral("  "), {}},
                      DecodeCase{"notJson", QStringLiteral("[{\"path\":"), {}},
                      DecodeCase{"notArray", QStringLiteral("{\"path\":\"/a\"}"), {}},
                      DecodeCase{"noUsableObject", QStringLiteral("[\"x\", 3, {\"path\":\"  \"}]"), {}},
                      DecodeCase{"duplicatesStay",
                                 QStringLiteral("[{\"path\":\"/a\"}, 7, {\"path\":\"/a\"}, {\"path\":\"/b\"}]"),
                                 {QStringLiteral("/a"), QStringLiteral("/a"), QStringLiteral("/b")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SyncFolder, DisplayNameAndCopyWith) {
  FerrolynSyncFolder folder;
  folder.path = QStringLiteral("/Users/anna/Belege/");
  folder.cloudPrefix = QStringLiteral("Belege");
  folder.bookmark = QStringLiteral("old");
  EXPECT_EQ(folder.displayName(), QStringLiteral("Belege"));
  FerrolynSyncFolder root;
  // The root has no last component, so the path itself is shown.
  root.path = QStringLiteral("/");
  EXPECT_EQ(root.displayName(), QStringLiteral("/"));

  const FerrolynSyncFolder kept = folder.copyWith(QStringLiteral("/x"));
  EXPECT_EQ(kept.path, QStringLiteral("/x"));
  EXPECT_EQ(kept.bookmark, QStringLiteral("old"));
  EXPECT_EQ(kept.cloudPrefix, QStringLiteral("Belege"));
  // An empty string counts as a given bookmark and replaces "old"; leaving the argument out, as
  // above, keeps it.
  EXPECT_EQ(folder.copyWith(QStringLiteral("/x"), QString()).bookmark, QString());
}

TEST(CloudSafeFolderName, CleansNames) {
  // Umlauts, ß and parentheses vanish, so "äöüß" leaves nothing and falls back to "Ordner".
  // Slashes and backslashes turn into a dash: "  x //y  " is trimmed and its double slash gives
  // one dash, "x -y".
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral("Scans"), QStringLiteral("Scans")},
      {QStringLiteral("Über uns (2024)"), QStringLiteral("ber uns 2024")},
      {QStringLiteral("äöüß"), QStringLiteral("Ordner")},
      {QStringLiteral("a\\b"), QStringLiteral("a-b")},
      {QStringLiteral("  x //y  "), QStringLiteral("x -y")},
      {QStringLiteral("a \t  b"), QStringLiteral("a b")},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(FerrolynDesktopSyncService::_cloudSafeFolderName(name), expected) << name.toStdString();
  }
}

TEST(SamePath, ComparesNormalisedTrimmedPaths) {
  // The leading blank is trimmed, "//" and "/./" collapse and "x/.." cancels out, which leaves the
  // first path without its closing slash.
  EXPECT_TRUE(FerrolynDesktopSyncService::_samePath(QStringLiteral("/Users/anna/Belege/"),
                                                    QStringLiteral(" /Users//anna/./x/../Belege")));
  // Letter case counts, whatever the file system does.
  EXPECT_FALSE(FerrolynDesktopSyncService::_samePath(QStringLiteral("/Users/anna/belege"),
                                                     QStringLiteral("/Users/anna/Belege")));
}

}  // namespace
