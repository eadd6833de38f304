/*
 * Table-driven tests pin down how an HTTP body becomes text: the charset in the content type
 * decides, JSON without one reads as UTF-8, and a missing header, another type without a charset
 * or an unknown charset falls back to Latin-1. One parameterized suite compares decoded text, and
 * a second expects HttpError when bytes don't fit the chosen charset. The remaining tests check
 * that HttpResponse applies the same rules through its own headers.
 */
#include <QString>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/http_client.h"

namespace {

struct DecodeCase {
  const char* name;
  // nullopt stands for a response with no content type header at all.
  std::optional<QByteArray> contentType;
  QByteArray body;
  QString expected;
};

class HttpBodyDecodingTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HttpBodyDecodingTest, ReadsTheBodyByItsCharset) {
  const DecodeCase& c = GetParam();
  // Both sides become UTF-8 std::string so that a failed comparison prints readable text.
  EXPECT_EQ(decodeHttpBody(c.body, c.contentType).toStdString(), c.expected.toStdString());
}

// The literal is split before the e because a hex escape takes every hex digit that follows, so
// \x9fe would be one oversized escape. The bytes c3 bc are ü and c3 9f are ß.
const QByteArray kUtf8Umlaut = QByteArray("Gr\xc3\xbc\xc3\x9f" "e");

// Read as Latin-1, each byte is one character, so c3 bc c3 9f gives Ã, ¼, Ã and U+009F. The UTF-16
// body passes its length of 4 because the constructor would otherwise stop at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBodyDecodingTest,
    ::testing::Values(
        DecodeCase{"JsonWithoutCharsetIsUtf8", QByteArray("application/json"), kUtf8Umlaut, QStringLiteral("Grüße")},
        DecodeCase{"JsonTypeIsCaseInsensitive", QByteArray("Application/JSON"), kUtf8Umlaut, QStringLiteral("Grüße")},
        DecodeCase{"ExplicitUtf8", QByteArray("text/plain; charset=utf-8"), kUtf8Umlaut, QStringLiteral("Grüße")},
        DecodeCase{"QuotedUpperCaseCharset", QByteArray("text/html; Charset=\"UTF-8\""), kUtf8Umlaut,
                   QStringLiteral("Grüße")},
        DecodeCase{"JsonWithLatin1Charset", QByteArray("application/json; charset=iso-8859-1"), kUtf8Umlaut,
                   QStringLiteral("GrÃ¼Ã\u009fe")},
        DecodeCase{"NoHeaderIsLatin1", std::nullopt, QByteArray("caf\xe9"), QStringLiteral("café")},
        DecodeCase{"OtherTypeWithoutCharsetIsLatin1", QByteArray("text/html"), kUtf8Umlaut,
                   QStringLiteral("GrÃ¼Ã\u009fe")},
        DecodeCase{"UnknownCharsetIsLatin1", QByteArray("application/json; charset=klingon"), QByteArray("caf\xe9"),
                   QStringLiteral("café")},
        DecodeCase{"Utf16Charset", QByteArray("text/plain; charset=utf-16le"), QByteArray("o\0k\0", 4),
                   QStringLiteral("ok")},
        DecodeCase{"AsciiCharset", QByteArray("text/plain; charset=us-ascii"), QByteArray("plain"),
                   QStringLiteral("plain")}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  QByteArray contentType;
  QByteArray body;
};

class HttpBodyInvalidCharsetTest : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(HttpBodyInvalidCharsetTest, FailsInsteadOfGuessing) {
  const InvalidCase& c = GetParam();
  EXPECT_THROW(decodeHttpBody(c.body, c.contentType), HttpError);
}

// In UTF-8, e9 opens a three-byte sequence but a quote follows, and c3 needs one more byte but the
// body ends. ASCII stops at 7f, so e9 is out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpBodyInvalidCharsetTest,
    ::testing::Values(InvalidCase{"Latin1BytesAsJson", QByteArray("application/json"), QByteArray("{\"a\":\"caf\xe9\"}")},
                      InvalidCase{"TruncatedUtf8Sequence", QByteArray("text/plain; charset=utf-8"), QByteArray("ab\xc3")},
                      InvalidCase{"HighByteInAscii", QByteArray("text/plain; charset=us-ascii"), QByteArray("caf\xe9")}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.name); });

TEST(HttpResponseTest, FindsHeadersWithoutRegardToCase) {
  // X-A and x-a differ only in case, so the lookup below must return the first match, 1.
  HttpResponse response{200, {{"content-type", "text/plain; charset=utf-8"}, {"X-A", "1"}, {"x-a", "2"}}, kUtf8Umlaut};
  EXPECT_EQ(response.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
  EXPECT_EQ(response.header("X-A"), QByteArray("1"));
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);
  EXPECT_EQ(response.text(), QStringLiteral("Grüße"));
}

}  // namespace

namespace {

TEST(HttpResponseTest, SaysWhenTheBodyReadsAsUtf8) {
  const auto readsAsUtf8 = [](std::optional<QByteArray> type) {
    HttpResponse response;
    if (type) response.headers.emplace_back("Content-Type", *type);
    return response.readsAsUtf8();
  };
  EXPECT_TRUE(readsAsUtf8(QByteArray("application/json")));
  EXPECT_TRUE(readsAsUtf8(QByteArray("text/plain; charset=\"UTF8\"")));
  EXPECT_FALSE(readsAsUtf8(std::nullopt));
  EXPECT_FALSE(readsAsUtf8(QByteArray("text/plain")));
  EXPECT_FALSE(readsAsUtf8(QByteArray("application/json; charset=iso-8859-1")));
  // An explicit charset overrides the JSON default, even when it names another Unicode encoding.
  EXPECT_FALSE(readsAsUtf8(QByteArray("application/json; charset=utf-16")));
}

}  // namespace
