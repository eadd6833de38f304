// The stored index texts read and written without a JSON tree must say
// exactly what the general JSON reader and writer say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "services/index_codec.h"
#include "support/ferrolyn_file_printer.h"

namespace {

FerrolynFile record(const QString& path, const QString& name, bool cloud) {
  FerrolynFile::Fields f;
  f.id = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
  f.name = name;
  f.relativePath = path;
  f.localPath = QStringLiteral("/home/anna/Ferrolyn/") + path;
  f.sizeBytes = 9'007'199'254'740'993;
  f.modifiedAt = DateTime::fromMicroseconds(1'740'837'909'123'456, false);
  if (cloud) {
    f.mimeType = QStringLiteral("application/pdf");
    f.cloudFileId = QStringLiteral("c-1");
    f.cloudSizeBytes = 12;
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
  EXPECT_EQ(encodeFileIndex(files).toStdString(), array.dump());
  EXPECT_EQ(encodeFileIndex({}), QByteArray("[]"));

  QMap<QString, QString> state;
  state.insert(QStringLiteral("a\"b\\c\n"), QStringLiteral("10:2500"));
  state.insert(QStringLiteral("Grüße/🌍"), QStringLiteral("0:-300"));
  Json object = Json::object();
  for (auto it = state.cbegin(); it != state.cend(); ++it) object[it.key().toStdString()] = it.value().toStdString();
  EXPECT_EQ(encodeIndexState(state).toStdString(), object.dump());

  const std::optional<QList<FerrolynFile>> back = decodeFileIndex(std::string_view(encodeFileIndex(files)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, files);
  EXPECT_EQ(decodeIndexState(std::string_view(encodeIndexState(state))), state);
}

TEST(IndexCodec, ReadsEveryRecordAsFromJsonDoes) {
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
    if (text.size() > 1) text += ',';
    text += element;
  }
  text += ",1,\"text\",null,[]]";
  const std::optional<QList<FerrolynFile>> files = decodeFileIndex(text);
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), static_cast<qsizetype>(elements.size())) << "elements that are not objects are skipped";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    EXPECT_EQ(files->at(static_cast<qsizetype>(i)), FerrolynFile::fromJson(parseJson(elements[i]))) << elements[i];
  }
}

TEST(IndexCodec, ReadsStateValuesByTheirTextForm) {
  const std::optional<QMap<QString, QString>> state =
      decodeIndexState(R"({"a":"10:2500","b":12,"c":null,"d":true,"e":1.5,"a":"later"})");
  ASSERT_TRUE(state.has_value());
  QMap<QString, QString> expected;
  expected.insert(QStringLiteral("a"), QStringLiteral("later"));
  expected.insert(QStringLiteral("b"), QStringLiteral("12"));
  expected.insert(QStringLiteral("c"), QStringLiteral("null"));
  expected.insert(QStringLiteral("d"), QStringLiteral("true"));
  expected.insert(QStringLiteral("e"), jsonTextForm(parseJson(std::string_view("1.5"))));
  EXPECT_EQ(*state, expected);
}

TEST(IndexCodec, TellsOtherJsonKindsFromTextThatIsNotJson) {
  EXPECT_EQ(decodeFileIndex(R"({"a":1})"), std::nullopt);
  EXPECT_EQ(decodeIndexState("[1,2]"), std::nullopt);
  for (const char* broken : {"[{", "nicht json", "[\"\xff\"]"}) {
    EXPECT_THROW(decodeFileIndex(broken), IndexTextError) << broken;
    EXPECT_THROW(decodeIndexState(broken), IndexTextError) << broken;
  }
}

}  // namespace
