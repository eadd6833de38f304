/*
 * Checks how JSON request bodies and the authorization header are turned into typed values. A body
 * that breaks a rule raises an ApiError with status 400 and a German message, while an unusable
 * header just gives an empty token. The upload tests start from one valid body and change single
 * fields, so each result can be traced to that field.
 */
#include "request_rules.h"

#include <gtest/gtest.h>

namespace ferrolyn::server {
namespace {

// Has no file id, which shows that the field is optional for uploads. Rows that expect a refusal
// depend on everything else here being valid.
Json uploadBody() {
  return Json{{"fileName", "a.txt"}, {"relativePath", "docs/a.txt"}, {"mimeType", "text/plain"},
              {"sizeBytes", 5}, {"desktopSync", true}};
}

TEST(RequestRulesTest, ReadsAnUploadRequest) {
  Json body = uploadBody();
  // The surrounding spaces are removed from the id, in contrast to the path, which is kept byte
  // for byte.
  body["fileId"] = "  abc  ";
  const UploadRequest request = readUploadRequest(body);
  EXPECT_EQ(request.fileName, "a.txt");
  EXPECT_EQ(request.relativePath, "docs/a.txt");
  EXPECT_EQ(request.mimeType, "text/plain");
  EXPECT_EQ(request.sizeBytes, 5);
  EXPECT_EQ(request.fileId, "abc");
}

TEST(RequestRulesTest, KeepsPathTextExactlyAsSent) {
  // Nothing is normalised or cut, not even parent steps, backslashes or a zero byte. The path of
  // exactly maxRelativePathBytes is the longest one accepted; the next test refuses one byte more.
  const std::string texts[] = {"../../etc/passwd", std::string("a\0b", 3), std::string(10000, 'x'),
                               std::string(maxRelativePathBytes, 'y'), "C:\\Windows\\win.ini", "/abs/olute"};
  for (const std::string& text : texts) {
    Json body = uploadBody();
    body["relativePath"] = text;
    EXPECT_EQ(readUploadRequest(body).relativePath, text);
  }
}

TEST(RequestRulesTest, RefusesUnusableUploadRequests) {
  const struct {
    const char* name;
    const char* key;
    // Held as JSON so that a row can carry a wrong type, such as a number for a path or an array
    // for a name.
    Json value;
    const char* message;
  } cases[] = {
      {"path too long", "relativePath", std::string(maxRelativePathBytes + 1, 'x'), "Der Dateipfad ist zu lang."},
      {"empty path", "relativePath", "", "Der Dateipfad fehlt."},
      {"path not a text", "relativePath", 12, "Der Dateipfad fehlt."},
      {"negative size", "sizeBytes", -1, "Die Dateigröße fehlt oder ist ungültig."},
      {"size as text", "sizeBytes", "5", "Die Dateigröße fehlt oder ist ungültig."},
      {"fractional size", "sizeBytes", 1.5, "Die Dateigröße fehlt oder ist ungültig."},
      {"file id not a text", "fileId", 7, "Ungültige Anfrage."},
      {"name not a text", "fileName", Json::array(), "Ungültige Anfrage."},
  };
  for (const auto& c : cases) {
    Json body = uploadBody();
    body[c.key] = c.value;
    try {
      readUploadRequest(body);
      // Reached only when no exception was thrown. It records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ApiError& error) {
      EXPECT_EQ(error.status(), 400) << c.name;
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(RequestRulesTest, DefaultsAnEmptyMimeType) {
  Json body = uploadBody();
  // A type made only of spaces counts as empty, so the default applies.
  body["mimeType"] = "  ";
  EXPECT_EQ(readUploadRequest(body).mimeType, "application/octet-stream");
}

TEST(RequestRulesTest, SessionRequestNeedsAToken) {
  EXPECT_THROW(readSessionRequest(Json{{"deviceId", "d"}}), ApiError);
  const SessionRequest request = readSessionRequest(
      Json{{"idToken", "t"}, {"deviceId", "d"}, {"platform", "macos"}, {"appVersion", "1.0.0-desktop"},
           {"previousSessionToken", ""}, {"desktopSync", true}});
  EXPECT_EQ(request.idToken, "t");
  EXPECT_EQ(request.deviceId, "d");
  EXPECT_EQ(request.platform, "macos");
  EXPECT_EQ(request.previousSessionToken, "");
}

TEST(RequestRulesTest, ReadsBearerTokens) {
  // The prefix must match in case and include its space, and the rest is trimmed. "Bearer  abc "
  // gives "abc", while "bearer abc" and "Bearerabc" give an empty token.
  const struct {
    std::string header;
    std::string token;
  } cases[] = {{"Bearer abc", "abc"}, {"Bearer  abc ", "abc"}, {"Bearer ", ""}, {"bearer abc", ""},
               {"Basic abc", ""},     {"", ""},              {"Bearerabc", ""}};
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.token) << c.header;
}

TEST(RequestRulesTest, FileIdIsRequired) {
  EXPECT_EQ(readFileId(Json{{"fileId", " f1 "}}), "f1");
  // The id is trimmed before the check, so blanks are treated like a missing field.
  EXPECT_THROW(readFileId(Json{{"fileId", "  "}}), ApiError);
  EXPECT_THROW(readFileId(Json::object()), ApiError);
}

}  // namespace
}  // namespace ferrolyn::server
