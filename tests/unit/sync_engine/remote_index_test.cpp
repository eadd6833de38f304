// Reading cloud list entries, the tie-break between entries of one path and
// the rules that place a cloud path in a root.
#include "sync_fixture.h"

#include "services/remote_list_reader.h"

#include <functional>
#include <map>
#include <vector>

namespace {

using namespace sync_test;

// Turns entries into one line of text each, so that readings from different paths can be compared
// as plain strings and a failure shows the values. The first half feeds JSON to
// RemoteCloudFile::fromJson and, cut into pieces, to RemoteListReader, with generalReading as the
// measure of what the reader must give or refuse. The second half builds entries by hand to test
// the tie-break, the look-ups of RemoteIndex that rest on it, and the static rules that map a
// cloud path to a local one. The last test sends entries through the fake cloud and the store.
std::string show(const std::optional<QString>& text) { return text ? '"' + text->toStdString() + '"' : "none"; }

// Equality in these tests means equality of this line, so a field not written here is not
// compared. The quotes around the mime type keep a text "none" apart from an absent one.
std::string show(const RemoteCloudFile& e) {
  return "id=" + e.id().toStdString() + " path=" + e.relativePath().toStdString() + " size=" + std::to_string(e.size) +
         " mime=" + show(e.mimeType) +
         " updated=" + (e.updatedAt ? e.updatedAt->toIso8601String().toStdString() : std::string("none"));
}

// The entries of a whole answer handed to the list reader in pieces of
// `piece` bytes; none when it is JSON but no object. Raises what the
// reader raises.
std::optional<QList<RemoteCloudFile>> readInPieces(std::string_view answer, std::size_t piece) {
  RemoteListReader reader;
  // The piece size must be above zero or the loop never advances. substr stops at the end of the
  // answer, so the last piece may be shorter, and an empty answer goes to finish() without any
  // read.
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    const std::string_view part = answer.substr(at, piece);
    reader.read(QByteArrayView(part.data(), static_cast<qsizetype>(part.size())));
  }
  // Only finish() can tell that the answer is complete; a body cut short is refused here at the
  // latest.
  return reader.finish();
}

// One byte more than the answer has still gives a single piece, because substr stops at the end.
std::optional<QList<RemoteCloudFile>> readWhole(std::string_view answer) { return readInPieces(answer, answer.size() + 1); }

// What a reading gives: the entries shown, or why it refused the answer.
std::vector<std::string> outcome(const std::function<std::optional<QList<RemoteCloudFile>>()>& reading);

// --- RemoteCloudFile::fromJson ---

struct EntryCase {
  const char* name;
  Json json;
  std::string expected;  // show() of the entry
};

void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class RemoteEntryTest : public ::testing::TestWithParam<EntryCase> {};

// The direct reading of the entry; the test below sends the same JSON through the list reader and
// expects the same line.
TEST_P(RemoteEntryTest, ReadsTheEntry) { EXPECT_EQ(show(RemoteCloudFile::fromJson(GetParam().json)), GetParam().expected); }

// The whole answer read from its bytes gives each entry as fromJson does.
TEST_P(RemoteEntryTest, ReadsTheEntryFromTheAnswerAlike) {
  // The entry is written out as JSON and wrapped as the single element of a list, so the reader
  // meets the same members as text that fromJson gets as values.
  const std::string answer = R"({"files":[)" + GetParam().json.dump() + "]}";
  const std::optional<QList<RemoteCloudFile>> read = readWhole(answer);
  ASSERT_TRUE(read.has_value());
  // Stops the test before first(), which needs a list that is not empty.
  ASSERT_EQ(read->size(), 1);
  EXPECT_EQ(show(read->first()), GetParam().expected);
}

// Null members are passed over: with id and fileId null the id comes from cloudFileId, and with
// relativePath and path null fileName wins over name. Without any path member the path is "Datei".
// Size and stamp treat unreadable values differently: a sizeBytes of "n/a" falls back to size,
// while an updatedAt of "yesterday" ends the search and leaves no stamp, although createdAt would
// parse. Fractions are cut off, not rounded, so 7.9 gives 7 and 99.99 gives 99.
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
        EntryCase{"NumericMimeTypeAsText", Json{{"id", "x"}, {"mimeType", 5}}, "id=x path=Datei size=0 mime=\"5\" updated=none"},
        EntryCase{"NonBmpIdAndBackslashesAmongWideCharacters",
                  Json{{"id", "\xf0\x9f\x8c\x8d-1"}, {"relativePath", "\xc3\xa4\\\xf0\x9f\x8c\x8d\\b.txt"}},
                  "id=\xf0\x9f\x8c\x8d-1 path=\xc3\xa4/\xf0\x9f\x8c\x8d/b.txt size=0 mime=none updated=none"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

TEST(RemoteFileListTest, HostileNamesAndTheAnswersShape) {
  Json files = Json::array();
  // Names with a backslash, quotes, control characters, 255 letters, characters outside the BMP
  // and a NUL inside. The last one is given its length of 6, since a plain literal would end at
  // the NUL after three characters.
  const std::string names[] = {"a\\xFF.txt", "\"q\" \\ \u0001\n.txt", std::string(255, 'x'), "\xe6\x97\xa5 \xf0\x9f\x8c\x8d",
                               std::string("nul\0in", 6)};
  for (const std::string& name : names) {
    // Each name stands in both the id and the path. In the path its backslashes become slashes,
    // while in the id they have to stay.
    files.push_back(Json{{"id", "id-" + name}, {"relativePath", "Ordner\\" + name}, {"sizeBytes", 9}, {"mimeType", nullptr},
                         {"updatedAt", "2025-01-02T03:04:05.678Z"}});
  }
  // Elements that are no objects are left out without failing the list, so the expected entries
  // below skip them as well.
  files.push_back(1);
  files.push_back("text");
  files.push_back(Json{{"fileId", 7}, {"path", "numeric id"}, {"size", 2.5}});  // read by the general rules
  for (const std::string& answer : {Json{{"files", files}}.dump(), Json{{"files", files}}.dump(2, ' ', true)}) {
    const std::optional<QList<RemoteCloudFile>> read = readWhole(answer);
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> expected, got;
    for (const Json& entry : files) {
      if (entry.is_object()) expected.push_back(show(RemoteCloudFile::fromJson(entry)));
    }
    for (const RemoteCloudFile& entry : *read) got.push_back(show(entry));
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(readWhole(R"({"files":[{"id":"a","path":"x"}],"files":[]})")->size(), 0) << "the last member counts";
  // An object without a "files" member, or with one that is no list, is an empty list and not a
  // refusal.
  EXPECT_EQ(readWhole(R"({"other":1})")->size(), 0);
  EXPECT_EQ(readWhole(R"({"files":{"id":"a"}})")->size(), 0);
  // Valid JSON that is no object gives no list at all, which a caller can tell from an empty one;
  // text that is no JSON raises instead.
  for (const char* notAnObject : {"[]", "\"files\""}) EXPECT_EQ(readWhole(notAnObject), std::nullopt) << notAnObject;
  for (const char* notJson : {"{\"files\":[", "nicht json"}) EXPECT_THROW(readWhole(notJson), Json::parse_error) << notJson;
}

// --- the list reader against the general reader ---

std::vector<std::string> outcome(const std::function<std::optional<QList<RemoteCloudFile>>()>& reading) {
  // Only the parse error becomes a text. Other exceptions pass through and fail the calling test,
  // so they are not mistaken for a refusal of bad JSON.
  std::optional<QList<RemoteCloudFile>> read;
  try {
    read = reading();
  } catch (const Json::parse_error&) {
    return {"refused: not JSON"};
  }
  // The two refusals have different texts, so the readers must agree on the reason too. A shown
  // entry begins with "id=" and cannot be taken for one of them.
  if (!read) return {"refused: not an object"};
  std::vector<std::string> entries;
  for (const RemoteCloudFile& entry : *read) entries.push_back(show(entry));
  return entries;
}

// The entries of an answer by the general rules: the last "files" member
// of the object, each object element as fromJson reads it.
std::vector<std::string> generalReading(const std::string& answer) {
  return outcome([&]() -> std::optional<QList<RemoteCloudFile>> {
    // Parses the whole text at once and so knows nothing of pieces or batches, which makes it the
    // measure for the list reader.
    const Json payload = parseJson(answer);
    if (!payload.is_object()) return std::nullopt;
    QList<RemoteCloudFile> entries;
    const auto files = payload.find("files");
    // No "files" member and one that is no list end alike, with no entries.
    if (files == payload.end() || !files->is_array()) return entries;
    for (const Json& element : *files) {
      if (element.is_object()) entries.append(RemoteCloudFile::fromJson(element));
    }
    return entries;
  });
}

struct AnswerCase {
  const char* name;
  std::string answer;
  bool generalRefuses;  // not JSON, or not an object: both must refuse
};

void PrintTo(const AnswerCase& c, std::ostream* out) { *out << c.name; }

class RemoteAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// However the answer is cut into pieces (inside a text, an escape, a
// character of several bytes), the reader gives what the general reader
// gives on the whole text.
TEST_P(RemoteAnswerTest, ReadsAsTheGeneralReaderDoes) {
  const AnswerCase& c = GetParam();
  const std::vector<std::string> general = generalReading(c.answer);
  // Checks the table before the reader: a case whose flag does not match the general reader would
  // test something other than its name says. The size is looked at first, since front() needs an
  // element and a case such as "{}" has none.
  ASSERT_EQ(general.size() == 1 && general.front().starts_with("refused"), c.generalRefuses) << "the case itself is wrong";
  // Pieces of one byte put a cut at every place of the answer, so each escape and each character
  // of several bytes is split; 2, 3 and 7 shift the cuts against them, and the first size makes no
  // cut at all.
  for (const std::size_t piece : {c.answer.size() + 1, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
    EXPECT_EQ(outcome([&] { return readInPieces(c.answer, piece); }), general) << "pieces of " << piece;
  }
}

// Also the source of the cut cases below, which depend on its layout: its first 60 bytes end just
// before the closing quote of the first path, and "},{" occurs where the first entry ends.
const std::string kWhole =
    R"({"ok":true,"files":[{"id":"a1","relativePath":"Ordner\\x.txt","sizeBytes":12,"mimeType":"text/plain","updatedAt":"2025-01-02T03:04:05.678Z"},)"
    R"({"id":"b2","relativePath":"y.txt","sizeBytes":0,"mimeType":"image/png","updatedAt":"2025-01-02T03:04:05Z"}]})";

// One element larger than a batch, the list still open after it.
const std::string kLarge = R"({"files":[{"id":"a","pad":")" + std::string(70'000, 'x') + R"("})";

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteAnswerTest,
    ::testing::Values(
        AnswerCase{"Plain", kWhole, false},
        AnswerCase{"DuplicateMemberTakesTheLater", R"({"files":[{"id":"a","id":"b","path":"p","path":null}]})", false},
        AnswerCase{"DuplicateSizeAndStamp",
                   R"({"files":[{"id":"a","sizeBytes":3,"sizeBytes":"9","updatedAt":"2024-01-01","updatedAt":null}]})", false},
        AnswerCase{"EscapedMemberNames", R"({"fil\u0065s":[{"\u0069d":"x","rel\u0061tivePath":"p\/q","sizeBytes":5}]})", false},
        AnswerCase{"EscapedNameThatIsNotFiles", R"({"files":[{"id":"a"}],"file\u0073\u0073":[{"id":"b"}]})", false},
        AnswerCase{"EscapesInTexts",
                   R"({"files":[{"id":"\"q\"\\","path":"a\tb\u00e9\ud83c\udf0d\/c","mimeType":"t\u002fp","updatedAt":"2025-01-02T03:04:05\u002e5Z"}]})",
                   false},
        AnswerCase{"QuotesAndBracketsInTexts",
                   R"({"x":"]}\"{[","files":[{"id":"}],\"","path":"[{\\"},{"id":"\\\\","path":","}],"y":"\"files\":[{"})",
                   false},
        AnswerCase{"NonBmpAsItIs", "{\"files\":[{\"id\":\"\xf0\x9f\x8c\x8d\",\"path\":\"\xf0\x9f\x98\x80/\xe6\x97\xa5.txt\"}]}", false},
        AnswerCase{"NullsAndWrongKinds",
                   R"({"files":[{"id":true,"path":[1,{"a":null}],"mimeType":{},"sizeBytes":"12","updatedAt":5},)"
                   R"({"id":null,"fileId":-4,"name":"n","size":1.5,"sizeBytes":null,"mimeType":null,"createdAt":"2024-02-03"},)"
                   R"({"id":"u","sizeBytes":18446744073709551615},{"id":"n","sizeBytes":-3},{"id":"e","sizeBytes":1e3},)"
                   R"({"id":"f","size":false,"updatedAt":"2024-13-45"},{"id":"g","uploadedAt":["x"]}]})",
                   false},
        AnswerCase{"NumbersOnlyTheGeneralReaderTakes",
                   R"({"files":[{"id":"a","sizeBytes":123456789012345678901234567890},{"id":"b","n":[-123456789012345678901234567890]}]})", false},
        AnswerCase{"OtherMembersOfAnyKind",
                   R"({"files":[{"id":"a","path":"p","sha1":"da39","tags":["x",{"y":[true,false,null,-0.5e-3]}],"n":{}}],"ok":true,"more":[[]]})",
                   false},
        AnswerCase{"FilesMembersBelowTheTopDoNotCount",
                   R"({"meta":{"files":[{"id":"inner"}]},"a":"files","files":[{"id":"top"}],"b":[{"files":[{"id":"deep"}]}],"c":{"files":"x"}})",
                   false},
        AnswerCase{"MembersBeforeAndAfterTheList", R"({"ok":true,"count":2,"files":[{"id":"a"},{"id":"b"}],"next":null,"more":false})",
                   false},
        AnswerCase{"ElementsThatAreNoObjects", R"({"files":[1,"x",null,[{"id":"inner"}],{"id":"kept"},true]})", false},
        AnswerCase{"LastFilesCounts", R"({"files":[{"id":"a"}],"x":1,"files":[{"id":"b"},{"id":"c"}]})", false},
        AnswerCase{"LastFilesNoList", R"({"files":[{"id":"a"}],"files":{"id":"b"}})", false},
        AnswerCase{"LastFilesIsAText", R"({"files":[{"id":"a"}],"files":"[{\"id\":\"b\"}]"})", false},
        AnswerCase{"WhiteSpaceEverywhere", " \n{ \"files\" :\t[ { \"id\" : \"a\" , \"path\" : \"p\" } ] } \r\n", false},
        AnswerCase{"EmptyObject", "{}", false},
        AnswerCase{"EmptyList", R"({"files":[ ]})", false},
        AnswerCase{"ByteOrderMark", "\xef\xbb\xbf{\"files\":[{\"id\":\"a\"}]}", false},
        AnswerCase{"ALargeElementThenAnother", kLarge + R"(, {"id":"b"}]})", false},
        AnswerCase{"ALargeElementThenATrailingComma", kLarge + ", ]}", true},
        AnswerCase{"ALongGapThenALeadingComma", R"({"files":[)" + std::string(70'000, ' ') + R"(,{"id":"a"}]})", true},
        AnswerCase{"ALongEmptyList", R"({"files":[)" + std::string(70'000, ' ') + "]}", false},
        AnswerCase{"CutInAText", kWhole.substr(0, 60), true},
        AnswerCase{"CutAfterAnEntry", kWhole.substr(0, kWhole.find("},{") + 1), true},
        AnswerCase{"CutBeforeTheLastBrace", kWhole.substr(0, kWhole.size() - 1), true},
        AnswerCase{"CutInAName", R"({"ok":true,"fil)", true},
        AnswerCase{"FaultInAnUnreadMember", R"({"ok":tru,"files":[{"id":"a"}]})", true},
        AnswerCase{"FaultInAnUnreadEntryMember", R"({"files":[{"id":"a","sha1":nul}]})", true},
        AnswerCase{"FaultInANonObjectElement", R"({"files":[{"id":"a"},fals]})", true},
        AnswerCase{"FaultAfterTheList", R"({"files":[{"id":"a"}],"x":01})", true},
        AnswerCase{"BadEscapeInAnUnreadText", R"({"files":[{"id":"a","note":"\q"}]})", true},
        AnswerCase{"BadEscapeInAName", R"({"files":[{"\x":1,"id":"a"}]})", true},
        AnswerCase{"BadEscapeInATopName", R"({"fil\es":[{"id":"a"}]})", true},
        AnswerCase{"LoneSurrogate", R"({"files":[{"id":"a","path":"\ud800"}]})", true},
        AnswerCase{"RawControlCharacter", "{\"files\":[{\"id\":\"a\",\"note\":\"x\x01y\"}]}", true},
        AnswerCase{"MissingComma", R"({"files":[{"id":"a" "path":"p"}]})", true},
        AnswerCase{"MissingCommaBetweenElements", R"({"files":[{"id":"a"} {"id":"b"}]})", true},
        AnswerCase{"TrailingComma", R"({"files":[{"id":"a"},]})", true},
        AnswerCase{"LeadingComma", R"({"files":[,{"id":"a"}]})", true},
        AnswerCase{"TwoCommas", R"({"files":[{"id":"a"},,{"id":"b"}]})", true},
        AnswerCase{"ListClosedByABrace", R"({"files":[{"id":"a"}}})", true},
        AnswerCase{"ListNeverClosed", R"({"files":[{"id":"a"}})", true},
        AnswerCase{"SomethingAfterTheObject", kWhole + " {}", true},
        AnswerCase{"ASecondObjectWithAList", R"({} {"files":[{"id":"a"}]})", true},
        AnswerCase{"ACommaAfterTheObject", kWhole + ",", true},
        AnswerCase{"ListAlone", R"([{"id":"a"}])", true},
        AnswerCase{"TextAlone", R"("files")", true},
        AnswerCase{"NumberAlone", "42", true},
        AnswerCase{"Empty", "", true},
        AnswerCase{"OnlyWhiteSpace", " \n ", true}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Whatever the place a body is cut short, no entries are read from it.
TEST(RemoteFileListTest, NoPrefixOfAnAnswerReads) {
  // Stops one short of the full length, because the whole text is valid. Its last byte is the
  // closing brace, so every shorter piece, the empty one included, is incomplete JSON.
  for (std::size_t length = 0; length < kWhole.size(); ++length) {
    EXPECT_THROW(readWhole(std::string_view(kWhole).substr(0, length)), Json::parse_error) << length;
  }
}

// A list of many entries is read a batch at a time: a fault next to any
// place where one batch ends and the next begins, an entry only the general
// reader takes there, or a text not UTF-8 there fails or reads exactly as
// the whole text would.
TEST(RemoteFileListTest, ALongListReadsAsTheGeneralReaderDoesAtEveryBatchEnd) {
  // The number occurs three times in an element, so its length grows with it: 62 bytes for 100 to
  // 999 and 65 for 1000 to 2999, without the comma.
  const auto element = [](int i) {
    return "{\"id\":\"f-" + std::to_string(i) + "\",\"relativePath\":\"Ordner/" + std::to_string(i) +
           ".txt\",\"sizeBytes\":" + std::to_string(i) + "}";
  };
  const int count = 3000;  // about 180 KB: several batches
  const auto answerWith = [&](int at, const std::string& in) {
    std::string answer = "{\"files\":[";
    // Puts the given text in place of element number at, with the usual comma before it. An index
    // that never occurs, such as -1, leaves the list as it is.
    for (int i = 0; i < count; ++i) answer += (i ? "," : "") + (i == at ? in : element(i));
    return answer + "]}";
  };
  // Each place, every element around the first batch ends in turn.
  const std::vector<std::pair<std::string, std::function<std::string(int)>>> variants = {
      {"plain", element},
      {"empty element after", [&](int i) { return element(i) + ", "; }},
      {"empty element before", [&](int i) { return " ," + element(i); }},
      {"missing comma", [&](int i) { return element(i) + " " + element(i); }},
      {"general reader only", [](int i) { return "{\"id\":\"g-" + std::to_string(i) + "\",\"size\":123456789012345678901234567890}"; }},
      {"broken element", [&](int i) { return element(i).substr(0, 9); }},
  };
  // Each variant is a replacement for one element. The two with an empty element add a comma to
  // the one already there, "missing comma" puts two elements side by side, and "broken element"
  // keeps the nine bytes {"id":"f- and so leaves a text open.
  for (const auto& [name, variant] : variants) {
    // The elements 900 to 1194 begin at about byte 56,000 to 75,000 of the answer. The step of 7
    // moves the place by less than 500 bytes each time.
    for (int at = 900; at < 1200; at += 7) {
      const std::string answer = answerWith(at, variant(at));
      // Compares outcomes, not just success: "plain" and "general reader only" must give every
      // entry, the others the same refusal as the whole text.
      EXPECT_EQ(outcome([&] { return readInPieces(answer, 4096); }), generalReading(answer)) << name << " at " << at;
    }
  }
  // The list cut short after many batches were read gives none of them.
  const std::string whole = answerWith(-1, "");
  EXPECT_THROW(readInPieces(std::string_view(whole).substr(0, whole.size() - 1000), 4096), Json::parse_error);
  // The uncut list gives all 3000 entries, so the refusal above comes from the cut alone.
  EXPECT_EQ(readInPieces(whole, 4096)->size(), count);
  // Bytes that are not UTF-8 in a late batch fail as the text fails.
  for (const std::string bad : {std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
    // Expects HttpError and not the parse error of malformed JSON, so a caller can tell a wrong
    // encoding from wrong syntax.
    EXPECT_THROW(readInPieces(answerWith(count - 5, "{\"id\":\"" + bad + "\"}"), 4096), HttpError);
    // Here the object is already closed when the bad bytes come. The elements after them make the
    // text invalid JSON as well, yet the encoding is what has to be reported.
    EXPECT_THROW(readInPieces(answerWith(count - 5, "{\"id\":\"a\"}]}" + bad), 4096), HttpError);
  }
}

// --- _preferRemote ---

RemoteCloudFile entry(std::int64_t size, std::optional<std::int64_t> updatedMillis) {
  // Id and path are the same for all entries made here, since the tie-break is about entries of
  // one path; tests that look entries up set their own texts afterwards.
  RemoteCloudFile e;
  e.setTexts("x", "p");
  e.size = size;
  if (updatedMillis) e.updatedAt = DateTime::fromMilliseconds(*updatedMillis, true);
  return e;
}

struct PreferCase {
  const char* name;
  RemoteCloudFile existing;
  RemoteCloudFile candidate;
  // True when the candidate takes the place of the existing entry, false when the existing one
  // stays.
  bool replaces;
};

void PrintTo(const PreferCase& c, std::ostream* out) { *out << c.name; }

class PreferRemoteTest : public ::testing::TestWithParam<PreferCase> {};

TEST_P(PreferRemoteTest, Decides) {
  EXPECT_EQ(FerrolynFileStore::_preferRemote(GetParam().existing, GetParam().candidate), GetParam().replaces);
}

// Between two stamps the later one wins, by a single millisecond if need be, and an equal stamp
// keeps the first entry even against a larger size (5 against 9). Size matters when the existing
// entry has none: 0 with a stamp loses to 10 without one, but 3 does not lose to 10. The order of
// the arguments therefore matters, as every tie goes to the existing entry.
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
  // Path "p" belongs to the first two entries and id "a" to the first and the last. For the path
  // the second wins, 10 bytes against 0, although only the first has a stamp; for the id the last
  // one wins.
  QList<RemoteCloudFile> entries{entry(0, 1000), entry(10, std::nullopt), entry(10, 1000)};
  entries[0].setTexts("a", "p");
  entries[1].setTexts("b", "p");
  entries[2].setTexts("a", "q");
  const RemoteIndex index(entries);
  ASSERT_EQ(index.files.size(), 3);
  // Look-ups return pointers into the index's own list, so the address shows which of several
  // similar entries was chosen. The pointers hold only as long as the index does.
  EXPECT_EQ(index.withPath(QStringLiteral("p")), &index.files[1]) << "size beats an empty entry";
  EXPECT_EQ(index.withId(QStringLiteral("a")), &index.files[2]);
  // The id is not trimmed, so a leading space makes it a different id.
  EXPECT_EQ(index.withId(QStringLiteral(" a")), nullptr) << "ids are taken as read";
  EXPECT_EQ(index.withPath(QStringLiteral("missing")), nullptr);
}

// Entries keep their texts as UTF-8: a look-up finds exactly the same text,
// never one that only turns into the same bytes.
TEST(RemoteIndexTest, LookupsCompareTexts) {
  QList<RemoteCloudFile> entries(3, entry(1, std::nullopt));
  entries[0].setTexts("\xc3\xbc-1", "Ordner/\xf0\x9f\x98\x80 Bild.png");
  entries[1].setTexts("r", "\xef\xbf\xbd");  // U+FFFD, what a lone surrogate turns into
  // Backslashes become slashes when the texts are set, so this entry is stored, and found, as
  // a/ä/b.txt.
  entries[2].setTexts("b", "a\\\xc3\xa4\\b.txt");
  const RemoteIndex index(entries);
  struct Case {
    QString path;
    const RemoteCloudFile* found;
  };
  // The look-up respects case and does not convert backslashes in the path it is asked for. A lone
  // surrogate becomes the bytes of U+FFFD in UTF-8, which are exactly those of the second entry,
  // so comparing bytes alone would report a match where none is wanted.
  const Case cases[] = {
      {QString::fromUtf8("Ordner/\xf0\x9f\x98\x80 Bild.png"), &index.files[0]},
      {QString::fromUtf8("Ordner/\xf0\x9f\x98\x80 Bild.PNG"), nullptr},
      {QString(QChar(0xfffd)), &index.files[1]},
      {QString(QChar(0xd800)), nullptr},
      {QString::fromUtf8("a/\xc3\xa4/b.txt"), &index.files[2]},
      {QString::fromUtf8("a\\\xc3\xa4\\b.txt"), nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(index.withPath(c.path), c.found) << c.path.toStdString();
  EXPECT_EQ(index.withId(QString::fromUtf8("\xc3\xbc-1")), &index.files[0]);
  // An ü is not matched by a plain u.
  EXPECT_EQ(index.withId(QStringLiteral("u-1")), nullptr);
  EXPECT_EQ(index.files[2].relativePath(), QString::fromUtf8("a/\xc3\xa4/b.txt"));
  EXPECT_TRUE(index.files[2].hasPath(QString::fromUtf8("a/\xc3\xa4/b.txt")));
  // hasPath follows the same rule as the look-up: the lone surrogate is not U+FFFD, although both
  // give the same bytes.
  EXPECT_FALSE(index.files[1].hasPath(QString(QChar(0xd800))));
}

// Many entries, ids and paths shared among several, against a plain model:
// every look-up, hit or miss, as the two rules say.
TEST(RemoteIndexTest, LookupsOfManyEntriesMatchAPlainModel) {
  // From an empty index, where every look-up has to miss, to one of 4097 entries, one more than a
  // power of two.
  for (const int count : {0, 1, 2, 3, 7, 1000, 4097}) {
    QList<RemoteCloudFile> entries;
    for (int i = 0; i < count; ++i) {
      // Every fifth entry has size 0 and every third a stamp between 0 and 10, so entries that
      // share a path meet with and without stamps, with equal stamps and with empty sizes.
      RemoteCloudFile e = entry(i % 5, i % 3 == 0 ? std::optional<std::int64_t>(i % 11) : std::nullopt);
      // Makes ids and paths collide at a distance: entry 7 takes "id-1" from entry 1, and entry 4
      // takes "Ordner/1.txt". The numbers given up this way leave gaps, so look-ups within the
      // range can miss too.
      e.setTexts(QStringLiteral("id-%1").arg(i % 7 == 0 ? i / 7 : i).toUtf8(),
                 QStringLiteral("Ordner/%1.txt").arg(i % 4 == 0 ? i / 4 : i).toUtf8());
      entries.append(e);
    }
    std::map<QString, qsizetype> lastId, preferredPath;
    for (qsizetype i = 0; i < entries.size(); ++i) {
      // Overwritten each time, so the last entry with an id stays.
      lastId[entries[i].id()] = i;
      const auto stored = preferredPath.find(entries[i].relativePath());
      // The first entry of a path stays until a later one is preferred to it. Entries are compared
      // in list order, as the tie-break depends on which one is there already.
      if (stored == preferredPath.end()) preferredPath[entries[i].relativePath()] = i;
      else if (FerrolynFileStore::_preferRemote(entries[stored->second], entries[i])) stored->second = i;
    }
    const RemoteIndex index(entries);
    // Ten numbers beyond the last entry add look-ups that miss, and give the empty index something
    // to be asked.
    for (int i = 0; i < count + 10; ++i) {
      const QString id = QStringLiteral("id-%1").arg(i);
      const QString path = QStringLiteral("Ordner/%1.txt").arg(i);
      const auto byId = lastId.find(id);
      const auto byPath = preferredPath.find(path);
      EXPECT_EQ(index.withId(id), byId == lastId.end() ? nullptr : &index.files[byId->second]) << count << " " << i;
      EXPECT_EQ(index.withPath(path), byPath == preferredPath.end() ? nullptr : &index.files[byPath->second])
          << count << " " << i;
    }
  }
}

// --- _remoteBelongsToRoot, _localRelativePathForRoot, local target ---

struct PlaceCase {
  const char* cloudPath;
  const char* rootPrefix;
  bool belongs;                // with the run's prefixes Docs, A/B and Doc
  // The path below the root as _localRelativePathForRoot gives it, before dot segments and leading
  // slashes are dropped for the local target.
  const char* belowRoot;
  std::optional<const char*> target;  // below "/sync/root"
};

class PlacementTest : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(PlacementTest, PlacesTheCloudPath) {
  const PlaceCase& c = GetParam();
  // These matter for the root without a prefix: it takes only what no other root of the run
  // claims, so "Docs/x.txt" is not its file while "Other/y.txt" is.
  const QSet<QString> prefixes{QStringLiteral("Docs"), QStringLiteral("A/B"), QStringLiteral("Doc")};
  const QString path = QString::fromUtf8(c.cloudPath);
  const QString prefix = QString::fromUtf8(c.rootPrefix);
  EXPECT_EQ(FerrolynFileStore::_remoteBelongsToRoot(path, prefix, prefixes), c.belongs);
  // Checked for paths outside the root as well: a path that does not lie below the prefix comes
  // back whole.
  EXPECT_EQ(FerrolynFileStore::_localRelativePathForRoot(path, prefix).toStdString(), c.belowRoot);
  // The root has a doubled and a trailing slash on purpose of the comparison below, which expects
  // the target under the tidy "/sync/root/".
  const std::optional<QString> target = FerrolynFileStore::_localTargetForRoot(path, prefix, QStringLiteral("/sync//root/"));
  EXPECT_EQ(show(target), c.target ? "\"/sync/root/" + std::string(*c.target) + '"' : "none");
}

// A prefix matches whole segments and exact case, so "Docs" takes neither "Docsy/z.txt" nor
// "docs/x.txt". A path equal to the prefix belongs to it and keeps its last segment: "A/B" gives
// "B". Dot segments and a leading slash are dropped for the target, which keeps it below the root:
// "../../etc/x" becomes "etc/x", and "Docs/../../x" leaves "../../x" below the root and "x" as the
// target. When nothing is left, as with "./../..", there is no target.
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
  // The one entry with both an id and a path. The next three lack an id or have an empty id or
  // path, and are dropped.
  cloud.addListEntry(Json{{"id", "1"}, {"relativePath", "a.txt"}}, "a");
  cloud.addListEntry(Json{{"relativePath", "no-id.txt"}}, "");
  cloud.addListEntry(Json{{"id", ""}, {"relativePath", "empty-id.txt"}}, "");
  cloud.addListEntry(Json{{"id", "2"}, {"relativePath", ""}}, "");
  // A single space is not empty and is not trimmed, so this entry stays.
  cloud.addListEntry(Json{{"id", " "}, {"relativePath", " "}}, "");
  // Without a path member the reading supplies "Datei", so the path is not empty when entries are
  // dropped, and the numeric id becomes the text "3".
  cloud.addListEntry(Json{{"fileId", 3}}, "");
  const QList<RemoteCloudFile> loaded = runSync(store->_loadRemoteIndex());
  std::vector<std::string> shown;
  for (const RemoteCloudFile& e : loaded) shown.push_back(show(e));
  // The entries come in the order of the list. In the second line one of the two spaces after
  // "id=" is the id itself, the other the separator.
  EXPECT_EQ(shown, (std::vector<std::string>{"id=1 path=a.txt size=0 mime=none updated=none",
                                             "id=  path=  size=0 mime=none updated=none",
                                             "id=3 path=Datei size=0 mime=none updated=none"}));
}

}  // namespace
