// Reading cloud list entries, the tie-break between entries of one path and
// the rules that place a cloud path in a root.
#include "sync_fixture.h"

#include "services/remote_list_reader.h"

#include <vector>

namespace {

using namespace sync_test;

std::string show(const std::optional<QString>& text) { return text ? '"' + text->toStdString() + '"' : "none"; }

std::string show(const RemoteCloudFile& e) {
  return "id=" + e.id.toStdString() + " path=" + e.relativePath.toStdString() + " size=" + std::to_string(e.size) +
         " mime=" + show(e.mimeType) +
         " updated=" + (e.updatedAt ? e.updatedAt->toIso8601String().toStdString() : std::string("none"));
}

// --- RemoteCloudFile::fromJson ---

struct EntryCase {
  const char* name;
  Json json;
  std::string expected;  // show() of the entry
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class RemoteEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RemoteEntryTest, ReadsTheEntry) { EXPECT_EQ(show(RemoteCloudFile::fromJson(GetParam().json)), GetParam().expected); }

// The whole answer read from its bytes gives each entry as fromJson does.
TEST_P(RemoteEntryTest, ReadsTheEntryFromTheAnswerAlike) {
  const std::string answer = R"({"files":[)" + GetParam().json.dump() + "]}";
  const std::optional<QList<RemoteCloudFile>> read = readRemoteFileList(answer);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1);
  EXPECT_EQ(show(read->first()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEntryTest,
    ::testing::Values(
        EntryCase{"PreferredMembers",
                  Json{{"id", "f1"}, {"relativePath", "Docs/a.txt"}, {"sizeBytes", 12}, {"mimeType", "text/plain"},
                       {"updatedAt", "2025-01-02T03:04:05.678Z"}},
                  "id=f1 path=Docs/a.txt size=12 mime=\"text/plain\" updated=2025-01-02T03:04:05.678Z"},
        EntryCase{"NumericFileIdAndBackslashPath", Json{{"fileId", 42}, {"path", "Docs\\a.txt"}},
                  "id=42 path=Docs/a.txt size=0 mime=none updated=none"},
        EntryCase{"FirstPresentSkipsNull",
                  Json{{"id", nullptr}, {"fileId", nullptr}, {"cloudFileId", "c"}, {"relativePath", nullptr},
                       {"path", nullptr}, {"fileName", "f.txt"}, {"name", "n.txt"}},
                  "id=c path=f.txt size=0 mime=none updated=none"},
        EntryCase{"NameAsLastResortThenDatei", Json{{"id", "x"}, {"name", "n.txt"}}, "id=x path=n.txt size=0 mime=none updated=none"},
        EntryCase{"NoPathAtAll", Json{{"id", "x"}}, "id=x path=Datei size=0 mime=none updated=none"},
        EntryCase{"OnlyPathGivesEmptyId", Json{{"relativePath", "a"}}, "id= path=a size=0 mime=none updated=none"},
        EntryCase{"SizeBytesTextOverSize", Json{{"id", "x"}, {"size", 100}, {"sizeBytes", "250"}},
                  "id=x path=Datei size=250 mime=none updated=none"},
        EntryCase{"UnparseableSizeBytesKeepsSize", Json{{"id", "x"}, {"size", "100"}, {"sizeBytes", "n/a"}},
                  "id=x path=Datei size=100 mime=none updated=none"},
        EntryCase{"NullSizeBytesKeepsSize", Json{{"id", "x"}, {"size", 7.9}, {"sizeBytes", nullptr}},
                  "id=x path=Datei size=7 mime=none updated=none"},
        EntryCase{"FractionalSizeBytesTruncates", Json{{"id", "x"}, {"sizeBytes", 99.99}},
                  "id=x path=Datei size=99 mime=none updated=none"},
        EntryCase{"UploadedAtWhenNoUpdatedAt", Json{{"id", "x"}, {"updatedAt", nullptr}, {"uploadedAt", "2024-05-06"}},
                  "id=x path=Datei size=0 mime=none updated=2024-05-06T00:00:00.000"},
        EntryCase{"UnparseableFirstStampIsNone",
                  Json{{"id", "x"}, {"updatedAt", "yesterday"}, {"createdAt", "2024-05-06T00:00:00Z"}},
                  "id=x path=Datei size=0 mime=none updated=none"},
        EntryCase{"NumericMimeTypeAsText", Json{{"id", "x"}, {"mimeType", 5}}, "id=x path=Datei size=0 mime=\"5\" updated=none"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(RemoteFileListTest, HostileNamesAndTheAnswersShape) {
  Json files = Json::array();
  const std::string names[] = {"a\\xFF.txt", "\"q\" \\ \u0001\n.txt", std::string(255, 'x'), "\xe6\x97\xa5 \xf0\x9f\x8c\x8d",
                               std::string("nul\0in", 6)};
  for (const std::string& name : names) {
    files.push_back(Json{{"id", "id-" + name}, {"relativePath", "Ordner\\" + name}, {"sizeBytes", 9}, {"mimeType", nullptr},
                         {"updatedAt", "2025-01-02T03:04:05.678Z"}});
  }
  files.push_back(1);
  files.push_back("text");
  files.push_back(Json{{"fileId", 7}, {"path", "numeric id"}, {"size", 2.5}});  // read by the general rules
  for (const std::string& answer : {Json{{"files", files}}.dump(), Json{{"files", files}}.dump(2, ' ', true)}) {
    const std::optional<QList<RemoteCloudFile>> read = readRemoteFileList(answer);
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> expected, got;
    for (const Json& entry : files) {
      if (entry.is_object()) expected.push_back(show(RemoteCloudFile::fromJson(entry)));
    }
    for (const RemoteCloudFile& entry : *read) got.push_back(show(entry));
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(readRemoteFileList(R"({"files":[{"id":"a","path":"x"}],"files":[]})")->size(), 0) << "the last member counts";
  EXPECT_EQ(readRemoteFileList(R"({"other":1})")->size(), 0);
  EXPECT_EQ(readRemoteFileList(R"({"files":{"id":"a"}})")->size(), 0);
  for (const char* notAnObject : {"[]", "\"files\"", "{\"files\":[", "nicht json"}) {
    EXPECT_EQ(readRemoteFileList(notAnObject), std::nullopt) << notAnObject;
  }
}

// --- _preferRemote ---

RemoteCloudFile entry(std::int64_t size, std::optional<std::int64_t> updatedMillis) {
  RemoteCloudFile e;
  e.id = QStringLiteral("x");
  e.relativePath = QStringLiteral("p");
  e.size = size;
  if (updatedMillis) e.updatedAt = DateTime::fromMilliseconds(*updatedMillis, true);
  return e;
}

struct PreferCase {
  const char* name;
  RemoteCloudFile existing;
  RemoteCloudFile candidate;
  bool replaces;
};

void PrintTo(const PreferCase& c, std::ostream* out) { *out << c.name; }

class PreferRemoteTest : public ::testing::TestWithParam<PreferCase> {};

TEST_P(PreferRemoteTest, Decides) {
  EXPECT_EQ(FerrolynFileStore::_preferRemote(GetParam().existing, GetParam().candidate), GetParam().replaces);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferRemoteTest,
    ::testing::Values(PreferCase{"StampBeatsNoStamp", entry(5, std::nullopt), entry(5, 1000), true},
                      PreferCase{"LaterStamp", entry(5, 1000), entry(5, 1001), true},
                      PreferCase{"EqualStampKeepsTheFirst", entry(5, 1000), entry(9, 1000), false},
                      PreferCase{"EarlierStamp", entry(5, 1000), entry(5, 999), false},
                      PreferCase{"NoStampAgainstStamp", entry(5, 1000), entry(5, std::nullopt), false},
                      PreferCase{"SizeBeatsEmptyWithoutStamp", entry(0, 1000), entry(10, std::nullopt), true},
                      PreferCase{"SizeBeatsNegative", entry(-1, std::nullopt), entry(1, std::nullopt), true},
                      PreferCase{"NeitherStampNorSizeGain", entry(3, std::nullopt), entry(10, std::nullopt), false},
                      PreferCase{"BothEmpty", entry(0, std::nullopt), entry(0, std::nullopt), false}),
    [](const ::testing::TestParamInfo<PreferCase>& info) { return std::string(info.param.name); });

TEST(RemoteIndexTest, LookupsTakeTheLastIdAndThePreferredPath) {
  QList<RemoteCloudFile> entries{entry(0, 1000), entry(10, std::nullopt), entry(10, 1000)};
  entries[0].id = QStringLiteral("a");
  entries[1].id = QStringLiteral("b");
  entries[2].id = QStringLiteral("a");
  entries[2].relativePath = QStringLiteral("q");
  const RemoteIndex index(entries);
  ASSERT_EQ(index.files.size(), 3);
  EXPECT_EQ(index.withPath(QStringLiteral("p")), &index.files[1]) << "size beats an empty entry";
  EXPECT_EQ(index.withId(QStringLiteral("a")), &index.files[2]);
  EXPECT_EQ(index.withId(QStringLiteral(" a")), nullptr) << "ids are taken as read";
  EXPECT_EQ(index.withPath(QStringLiteral("missing")), nullptr);
}

// --- _remoteBelongsToRoot, _localRelativePathForRoot, local target ---

struct PlaceCase {
  const char* cloudPath;
  const char* rootPrefix;
  bool belongs;                // with the run's prefixes Docs, A/B and Doc
  const char* belowRoot;
  std::optional<const char*> target;  // below "/sync/root"
};

class PlacementTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacementTest, PlacesTheCloudPath) {
  const PlaceCase& c = GetParam();
  const QSet<QString> prefixes{QStringLiteral("Docs"), QStringLiteral("A/B"), QStringLiteral("Doc")};
  const QString path = QString::fromUtf8(c.cloudPath);
  const QString prefix = QString::fromUtf8(c.rootPrefix);
  EXPECT_EQ(FerrolynFileStore::_remoteBelongsToRoot(path, prefix, prefixes), c.belongs);
  EXPECT_EQ(FerrolynFileStore::_localRelativePathForRoot(path, prefix).toStdString(), c.belowRoot);
  const std::optional<QString> target = FerrolynFileStore::_localTargetForRoot(path, prefix, QStringLiteral("/sync//root/"));
  EXPECT_EQ(show(target), c.target ? "\"/sync/root/" + std::string(*c.target) + '"' : "none");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlacementTest,
    ::testing::Values(PlaceCase{"Docs/x.txt", "Docs", true, "x.txt", "x.txt"},
                      PlaceCase{"Docs/x.txt", "", false, "Docs/x.txt", "Docs/x.txt"},
                      PlaceCase{"Docs", "Docs", true, "Docs", "Docs"},
                      PlaceCase{"Docs", "", false, "Docs", "Docs"},
                      PlaceCase{"Other/y.txt", "", true, "Other/y.txt", "Other/y.txt"},
                      PlaceCase{"Other/y.txt", "Docs", false, "Other/y.txt", "Other/y.txt"},
                      PlaceCase{"Docsy/z.txt", "Docs", false, "Docsy/z.txt", "Docsy/z.txt"},
                      PlaceCase{"Docs/x.txt", "Doc", false, "Docs/x.txt", "Docs/x.txt"},
                      PlaceCase{"A/B", "A/B", true, "B", "B"},
                      PlaceCase{"A\\B\\c.txt", "A/B", true, "c.txt", "c.txt"},
                      PlaceCase{"docs/x.txt", "Docs", false, "docs/x.txt", "docs/x.txt"},
                      PlaceCase{"/Docs/x.txt", "", true, "/Docs/x.txt", "Docs/x.txt"},
                      PlaceCase{"/Docs/x.txt", "Docs", false, "/Docs/x.txt", "Docs/x.txt"},
                      PlaceCase{"../../etc/x", "", true, "../../etc/x", "etc/x"},
                      PlaceCase{"./../..", "", true, "./../..", std::nullopt},
                      PlaceCase{"Docs/../../x", "Docs", true, "../../x", "x"}));

// --- _loadRemoteIndex ---

TEST_F(SyncEngineTest, LoadingTheRemoteIndexDropsEntriesWithoutIdOrPath) {
  cloud.addListEntry(Json{{"id", "1"}, {"relativePath", "a.txt"}}, "a");
  cloud.addListEntry(Json{{"relativePath", "no-id.txt"}}, "");
  cloud.addListEntry(Json{{"id", ""}, {"relativePath", "empty-id.txt"}}, "");
  cloud.addListEntry(Json{{"id", "2"}, {"relativePath", ""}}, "");
  cloud.addListEntry(Json{{"id", " "}, {"relativePath", " "}}, "");
  cloud.addListEntry(Json{{"fileId", 3}}, "");
  const QList<RemoteCloudFile> loaded = runSync(store->_loadRemoteIndex());
  std::vector<std::string> shown;
  for (const RemoteCloudFile& e : loaded) shown.push_back(show(e));
  EXPECT_EQ(shown, (std::vector<std::string>{"id=1 path=a.txt size=0 mime=none updated=none",
                                             "id=  path=  size=0 mime=none updated=none",
                                             "id=3 path=Datei size=0 mime=none updated=none"}));
}

}  // namespace
