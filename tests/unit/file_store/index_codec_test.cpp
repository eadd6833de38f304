// The stored index texts read and written without a JSON tree must say
// exactly what the general JSON reader and writer say.
#include <gtest/gtest.h>

#include <QFile>

#include <string>
#include <vector>

#include "core/json.h"
#include "services/compact_index_reader.h"
#include "services/index_codec.h"
#include "support/ferrolyn_file_printer.h"

namespace {

// Every record gets the same id, size and modification time, so tests tell records apart by name
// and path alone. The cloud flag decides whether the five cloud-side fields are filled; without it
// they keep the defaults of Fields, which covers the form with absent values.
FerrolynFile record(const QString& path, const QString& name, bool cloud) {
  FerrolynFile::Fields f;
  f.id = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  f.name = name;
  f.relativePath = path;
  f.localPath = QStringLiteral("/home/anna/Ferrolyn/") + path;
  // This is 2^53 + 1, the first whole number a double cannot hold. A writer or reader that went
  // through floating point would turn it into 9007199254740992.
  f.sizeBytes = 9'007'199'254'740'993;
  // The last three digits are 456 microseconds, which a text form with milliseconds only would
  // drop.
  f.modifiedAt = DateTime::fromMicroseconds(1'740'837'909'123'456, false);
  if (cloud) {
    f.mimeType = QStringLiteral("application/pdf");
    f.cloudFileId = QStringLiteral("c-1");
    f.cloudSizeBytes = 12;
    // One millisecond before 0001-01-01T00:00:00Z, so the time falls in year 0 and is negative
    // with a fraction. Both the four-digit year and the rounding below zero are put to the test.
    f.cloudUpdatedAt = DateTime::fromMilliseconds(-62'135'596'800'001, true);
    f.isOnlineOnly = true;
  }
  return FerrolynFile(std::move(f));
}

TEST(IndexCodec, WritesWhatTheJsonWriterWrites) {
  const QList<FerrolynFile> files = {
      record(QStringLiteral("Belege/a.pdf"), QStringLiteral("a.pdf"), true),
      record(QStringLiteral("Q \"x\" \\ y/\t\n\x01.txt"), QStringLiteral("\x1f\b\f\r.txt"), false),
      record(QStringLiteral("Grüße/🌍 日本.txt"), QStringLiteral("🌍 日本.txt"), true),
  };
  Json array = Json::array();
  for (const FerrolynFile& file : files) array.push_back(file.toJson());
  // The comparison is on the text itself, so field order, spacing and the choice of escape must
  // match too, not just the decoded content.
  EXPECT_EQ(encodeFileIndex(files).view(), array.dump());
  EXPECT_EQ(encodeFileIndex({}).view(), "[]");

  IndexStateMap state;
  state.insert(QStringLiteral("a\"b\\c\n"), QStringLiteral("10:2500"));
  state.insert(QStringLiteral("Grüße/🌍"), QStringLiteral("0:-300"));
  Json object = Json::object();
  // toStdString gives UTF-8, so the general writer gets the keys and values in the encoding of the
  // finished text.
  for (auto it = state.cbegin(); it != state.cend(); ++it) object[it.key().toStdString()] = it.value().toStdString();
  EXPECT_EQ(encodeIndexState(state).view(), object.dump());

  const std::optional<QList<FerrolynFile>> back = decodeFileIndex(encodeFileIndex(files).view());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, files);
  // The decoder returns an optional that is compared with a plain map. An empty optional equals no
  // map, so this line also fails when nothing was decoded.
  EXPECT_EQ(decodeIndexState(encodeIndexState(state).view()), state);
}

// Names as they come from real folders: what the scan makes of bytes that
// are not UTF-8, the longest name a file system allows, and every character
// that JSON must escape.
const QList<FerrolynFile>& hostileRecords() {
  // Built on the first call and kept until the program ends, so the tests can hold a reference to
  // the list instead of a copy.
  static const QList<FerrolynFile> records = [] {
    const QString longName = QString(85, QChar(0x65E5));  // 255 bytes of UTF-8
    // The name with the embedded null needs an explicit length, since fromUtf16 would otherwise
    // stop at that null. It has 10 characters, and a length of 11 takes in the null that ends the
    // literal as well. The last name is a null QString; Qt treats null and empty strings as equal,
    // so reading it back as empty text still matches.
    const QString names[] = {
        QStringLiteral("a\\xFF.txt"),             // a scanned name with a byte escaped
        QString::fromLocal8Bit("b\xff\xfe.txt"),  // the same bytes as Qt decodes them
        QFile::decodeName("c\xc3(.txt"),
        longName,
        QString(255, u'x'),
        QStringLiteral("\"quoted\" \\ back\\slash"),
        QString::fromUtf16(u"ctl\u0001\u001f\u007f\b\f\n\r\t.txt"),
        QString::fromUtf16(u"nul\u0000inside", 11),
        QString::fromUtf16(u"wide \U0001F30D \u2028 \uFFFD \u00e9.txt"),
        QString(),
    };
    QList<FerrolynFile> list;
    int i = 0;
    for (const QString& name : names) {
      // The counter is raised before the test, so the first name gives a record without cloud
      // fields, the second one with them, and so on in turn.
      list.append(record(QStringLiteral("Ordner/") + name, name, ++i % 2 == 0));
    }
    return list;
  }();
  return records;
}

TEST(IndexCodec, HostileNamesRoundTripThroughTheCompactReader) {
  const QList<FerrolynFile>& files = hostileRecords();
  Json array = Json::array();
  IndexStateMap state;
  for (const FerrolynFile& file : files) {
    array.push_back(file.toJson());
    // The names serve as state values here, so the values need the same escaping as the keys and
    // none has the usual pair of numbers.
    state.insert(file.relativePath(), file.name());
  }
  const TextBuffer text = encodeFileIndex(files);
  EXPECT_EQ(text.view(), array.dump());
  // The form the encoder writes is read without the general parser.
  EXPECT_EQ(readCompactFileIndex(text.view()), files);
  EXPECT_EQ(decodeFileIndex(text.view()), files);

  const TextBuffer stateText = encodeIndexState(state);
  Json object = Json::object();
  for (auto it = state.cbegin(); it != state.cend(); ++it) object[it.key().toStdString()] = it.value().toStdString();
  EXPECT_EQ(stateText.view(), object.dump());
  EXPECT_EQ(readCompactIndexState(stateText.view(), {}), state);
  EXPECT_EQ(decodeIndexState(stateText.view()), state);
}

// decodeFileIndex also has to accept index text that the encoder would not produce, with the same
// records as result.
TEST(IndexCodec, OtherFormsOfTheSameTextReadAlike) {
  const QList<FerrolynFile>& files = hostileRecords();
  Json array = Json::array();
  for (const FerrolynFile& file : files) array.push_back(file.toJson());
  // White space, escapes the encoder never writes, ASCII-only output.
  for (const std::string& form : {array.dump(2), array.dump(-1, ' ', true), array.dump(1, '\t', true)}) {
    // The failure message is cut to 200 bytes because a form holds all the long names.
    EXPECT_EQ(decodeFileIndex(form), files) << form.substr(0, 200);
  }
  const std::string escapes =
      R"([{"id":"\u0069\/","name":"\ud83c\udf0d","relativePath":"x","localPath":"\"","sizeBytes":1,)"
      R"("modifiedAt":"2024-03-05T14:07:09.120","mimeType":null,"cloudFileId":null,"cloudSizeBytes":0,)"
      R"("cloudUpdatedAt":null,"isOnlineOnly":false}])";
  const std::optional<QList<FerrolynFile>> read = decodeFileIndex(escapes);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1);
  // Comparing with fromJson covers all the fields; the two checks after it pin the decoded texts
  // to fixed values, in case both readers were wrong in the same way.
  EXPECT_EQ(read->first(), FerrolynFile::fromJson(parseJson(escapes)[0]));
  EXPECT_EQ(read->first().id(), QStringLiteral("i/"));
  EXPECT_EQ(read->first().name(), QString::fromUtf16(u"\U0001F30D"));
}

TEST(IndexCodec, NumbersAtTheEdgesReadAsTheGeneralReaderReadsThem) {
  // 9223372036854775807 is the largest signed 64-bit value and the number one above it no longer
  // fits; 18446744073709551615 is the largest unsigned one. The last three are in floating-point
  // form, and 12.5E-1 means 1.25.
  const std::string numbers[] = {"0", "-1", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                 "18446744073709551615", "-0", "1e3", "1.0", "12.5E-1"};
  for (const std::string& number : numbers) {
    // The number goes into both size fields. No expected value is written down: whatever fromJson
    // makes of an overflow or a fraction is the rule.
    const std::string element = R"({"id":"i","name":"n","relativePath":"p","localPath":"l","sizeBytes":)" + number +
                                R"(,"modifiedAt":"2024-03-05T14:07:09.120","mimeType":"text/plain","cloudFileId":"c",)"
                                R"("cloudSizeBytes":)" + number + R"(,"cloudUpdatedAt":"2024-03-05T14:07:09Z","isOnlineOnly":true})";
    const std::optional<QList<FerrolynFile>> read = decodeFileIndex("[" + element + "]");
    ASSERT_TRUE(read.has_value()) << number;
    ASSERT_EQ(read->size(), 1) << number;
    EXPECT_EQ(read->first(), FerrolynFile::fromJson(parseJson(element))) << number;
  }
}

TEST(IndexCodec, StateKeysShareTheRecordsPaths) {
  QList<FerrolynFile> files;
  IndexStateMap state;
  for (const char* path : {"a", "b/c", "b/d", "e"}) {
    files.append(record(QString::fromUtf8(path), QStringLiteral("n"), false));
    // "b/c" has no state, "0" and "z" have no record.
    if (std::string_view(path) != "b/c") state.insert(QString::fromUtf8(path), QStringLiteral("1:2"));
  }
  state.insert(QStringLiteral("0"), QStringLiteral("3:4"));
  state.insert(QStringLiteral("z"), QStringLiteral("5:6"));
  // With the records passed in, the decoder can reuse their path strings as keys. The unmatched
  // entries lie at the start, in the middle and at the end of the key order, where a walk along
  // both lists could lose its place.
  const std::optional<IndexStateMap> read = decodeIndexState(encodeIndexState(state).view(), files);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, state);
  for (const FerrolynFile& file : files) {
    const auto entry = read->constFind(file.relativePath());
    if (entry == read->cend()) continue;
    // Equal addresses show that key and record share one string buffer; equal text alone would
    // not. constData is used because it does not detach the string.
    EXPECT_EQ(entry.key().constData(), file.relativePath().constData()) << file.relativePath().toStdString();
  }
}

TEST(IndexCodec, ReadsEveryRecordAsFromJsonDoes) {
  // Missing fields, numbers given as text, text that is no number or date, wrong types, a repeated
  // key and nested values: the decoder must follow fromJson in each.
  const std::vector<std::string> elements = {
      R"({"id":"i","name":"a.txt","relativePath":"x/a.txt","localPath":"/l","sizeBytes":5,"modifiedAt":"2024-03-05T14:07:09.120","mimeType":null,"cloudFileId":"c","cloudSizeBytes":7,"cloudUpdatedAt":"2024-03-05T14:07:09.120123Z","isOnlineOnly":false})",
      R"({"name":"a.txt"})",
      R"({})",
      R"({"sizeBytes":"2048","cloudSizeBytes":12.9,"isOnlineOnly":"true"})",
      R"({"sizeBytes":"abc","isOnlineOnly":1,"modifiedAt":"gestern","cloudUpdatedAt":""})",
      R"({"id":42,"name":true,"relativePath":null,"mimeType":3.5,"cloudFileId":18446744073709551615})",
      R"({"sizeBytes":18446744073709551615,"modifiedAt":"2024-03-05 14:07","cloudUpdatedAt":"2024-03-05T14:07:09+02:00"})",
      R"({"relativePath":"first","relativePath":"second","isOnlineOnly":true})",
      R"({"modifiedAt":{"nested":[1,2]},"id":["x"],"unknown":"ignored"})",
  };
  std::string text = "[";
  for (const std::string& element : elements) {
    // The text starts as "[", so a size above 1 means that an element is already there and a comma
    // is due.
    if (text.size() > 1) text += ',';
    text += element;
  }
  text += ",1,\"text\",null,[]]";
  const std::optional<QList<FerrolynFile>> files = decodeFileIndex(text);
  ASSERT_TRUE(files.has_value());
  // The array has 13 elements, of which the 9 objects become records and the number, text, null
  // and inner array do not.
  ASSERT_EQ(files->size(), static_cast<qsizetype>(elements.size())) << "elements that are not objects are skipped";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(files->at(static_cast<qsizetype>(i)), FerrolynFile::fromJson(parseJson(elements[i]))) << elements[i];
  }
}

TEST(IndexCodec, ReadsStateValuesByTheirTextForm) {
  // Key "a" comes twice, and the later value must win.
  const std::optional<IndexStateMap> state =
      decodeIndexState(R"({"a":"10:2500","b":12,"c":null,"d":true,"e":1.5,"a":"later"})");
  ASSERT_TRUE(state.has_value());
  IndexStateMap expected;
  expected.insert(QStringLiteral("a"), QStringLiteral("later"));
  expected.insert(QStringLiteral("b"), QStringLiteral("12"));
  expected.insert(QStringLiteral("c"), QStringLiteral("null"));
  expected.insert(QStringLiteral("d"), QStringLiteral("true"));
  // The text of a fraction is taken from jsonTextForm instead of being spelled out, so the decoder
  // is held to that function's format.
  expected.insert(QStringLiteral("e"), jsonTextForm(parseJson(std::string_view("1.5"))));
  EXPECT_EQ(*state, expected);
}

// Valid JSON of the wrong kind gives nullopt, while text that is not JSON throws, so a caller can
// tell the two apart.
TEST(IndexCodec, TellsOtherJsonKindsFromTextThatIsNotJson) {
  EXPECT_EQ(decodeFileIndex(R"({"a":1})"), std::nullopt);
  EXPECT_EQ(decodeIndexState("[1,2]"), std::nullopt);
  // Each text goes to both decoders, so one always meets the wrong kind as well, as
  // decodeFileIndex does with the unclosed object. It must still throw: the first character is not
  // enough to answer nullopt, the rest has to be checked too.
  for (const char* broken : {"[{", "nicht json", "[\"\xff\"]", "[] x", "[{}]]", "{\"a\":\"b\"", "{\"a\":\"b\"}}",
                             "[\"\x01\"]", "{\"\\q\":\"\"}"}) {
    EXPECT_THROW(decodeFileIndex(broken), IndexTextError) << broken;
    EXPECT_THROW(decodeIndexState(broken), IndexTextError) << broken;
  }
}

}  // namespace
