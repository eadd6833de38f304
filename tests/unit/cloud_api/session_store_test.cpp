/*
 * Checks how the cloud service keeps its session in the preferences store, and the helpers that
 * turn server payloads into sessions and error texts. The store tests write raw keys and read them
 * back through the service, or let the service write and look at the raw keys. A session exists
 * only while token and user id are both there and not empty; the other fields are optional.
 * Helpers that are not public are reached through the probe class.
 */
#include <QRegularExpression>

#include <map>

#include "cloud_api_fixture.h"

namespace {

using namespace cloud_test;

// One value as the store's transaction writes them.
std::vector<std::pair<QString, std::optional<TextBuffer>>> oneValue(const QString& key, const char* utf8) {
  std::vector<std::pair<QString, std::optional<TextBuffer>>> values;
  values.emplace_back(key, TextBuffer(QByteArrayView(utf8)));
  return values;
}

class SessionStoreTest : public CloudApiTest {
 protected:
  // Each value is a setString of its own, run to its end in the map's key order, so several keys
  // do not arrive as one transaction.
  void put(const std::map<QString, QString>& values) {
    for (const auto& [key, value] : values) runSync(store->setString(key, value));
  }
};

TEST_F(SessionStoreTest, ReadsNoSessionWithoutTokenAndUserId) {
  EXPECT_EQ(runSync(service.storedSession()), std::nullopt);
  // An empty text counts like a missing key, first for the user id and then for the token.
  put({{kTokenKey, QStringLiteral("t")}, {kUserIdKey, QString()}, {kProviderKey, QStringLiteral("firebase")}});
  EXPECT_EQ(runSync(service.storedSession()), std::nullopt);
  put({{kTokenKey, QString()}, {kUserIdKey, QStringLiteral("u")}});
  EXPECT_EQ(runSync(service.storedSession()), std::nullopt);
}

TEST_F(SessionStoreTest, ReadsAStoredSessionUnchangedWithFirebaseAsDefaultProvider) {
  // The token comes back as " t ": reading does not trim. The provider key is missing here and
  // reads as "firebase".
  put({{kTokenKey, QStringLiteral(" t ")}, {kUserIdKey, QStringLiteral("u")}, {kEmailKey, QStringLiteral("a@b.c")}});
  EXPECT_EQ(runSync(service.storedSession()),
            (FerrolynCloudSession{QStringLiteral(" t "), QStringLiteral("u"), QStringLiteral("firebase"), std::nullopt,
                                  QStringLiteral("a@b.c"), std::nullopt}));
  // A stored provider wins over the default, even one the service does not use itself.
  put({{kProviderKey, QStringLiteral("other")}, {kFirebaseUidKey, QStringLiteral("uid")}, {kNameKey, QStringLiteral("Ada")}});
  EXPECT_EQ(runSync(service.storedSession()),
            (FerrolynCloudSession{QStringLiteral(" t "), QStringLiteral("u"), QStringLiteral("other"), QStringLiteral("uid"),
                                  QStringLiteral("a@b.c"), QStringLiteral("Ada")}));
}

// The session is kept in memory between requests; whatever a commit
// changed, through this store or another program's, is read again.
TEST_F(SessionStoreTest, ReadsTheSessionAgainAfterEveryCommit) {
  // A second store on the same path plays the other program, so its commits reach the service only
  // through the file.
  PreferencesStore otherProgram(store->path());
  put({{kTokenKey, QStringLiteral("one")}, {kUserIdKey, QStringLiteral("u")}});
  ASSERT_EQ(runSync(service.storedSession())->token, QStringLiteral("one"));
  // No commit lies between these two reads, so the remembered session may answer, with the same
  // value.
  EXPECT_EQ(runSync(service.storedSession())->token, QStringLiteral("one"));

  // Both ways of writing, setString and setStrings, are tried through the foreign store and then
  // through the service's own, because a remembered session that missed one of them would go
  // stale.
  runSync(otherProgram.setString(kTokenKey, QStringLiteral("two")));
  EXPECT_EQ(runSync(service.storedSession())->token, QStringLiteral("two"));
  runSync(otherProgram.setStrings(oneValue(kEmailKey, "a@b.c")));
  EXPECT_EQ(runSync(service.storedSession())->email, QStringLiteral("a@b.c"));

  put({{kTokenKey, QStringLiteral("three")}});
  EXPECT_EQ(runSync(service.storedSession())->token, QStringLiteral("three"));
  runSync(store->setStrings(oneValue(kNameKey, "Ada")));
  EXPECT_EQ(runSync(service.storedSession())->displayName, QStringLiteral("Ada"));

  // Losing a required key has to end the session, even though the remembered one was complete.
  runSync(otherProgram.remove(kUserIdKey));
  EXPECT_EQ(runSync(service.storedSession()), std::nullopt);
}

TEST_F(SessionStoreTest, StoresTrimmedOptionalFieldsAndRemovesBlankOnes) {
  // Old values are in place so that the absent uid and the blank name must actively remove their
  // keys; merely skipping them would mix two accounts.
  put({{kFirebaseUidKey, QStringLiteral("old-uid")}, {kEmailKey, QStringLiteral("old@b.c")}, {kNameKey, QStringLiteral("Old")}});
  runSync(FerrolynCloudApiServiceProbe::storeSession(
      service, FerrolynCloudSession{QStringLiteral("t"), QStringLiteral("u"), QStringLiteral("firebase"), std::nullopt,
                                    QStringLiteral("  ada@example.org "), QStringLiteral("   ")}));
  EXPECT_EQ(stored(kTokenKey), QStringLiteral("t"));
  EXPECT_EQ(stored(kUserIdKey), QStringLiteral("u"));
  EXPECT_EQ(stored(kProviderKey), QStringLiteral("firebase"));
  EXPECT_EQ(stored(kFirebaseUidKey), std::nullopt);
  EXPECT_EQ(stored(kEmailKey), QStringLiteral("ada@example.org"));
  EXPECT_EQ(stored(kNameKey), std::nullopt);
}

TEST_F(SessionStoreTest, ClearSessionRemovesTheSixKeysAndKeepsTheDeviceId) {
  signIn();
  put({{kEmailKey, QStringLiteral("e")}, {kNameKey, QStringLiteral("n")}});
  runSync(service.clearSession());
  for (const QString& key : {kTokenKey, kUserIdKey, kProviderKey, kFirebaseUidKey, kEmailKey, kNameKey}) {
    EXPECT_EQ(stored(key), std::nullopt) << key.toStdString();
  }
  // The device id outlives the session, so the next sign-in comes from the same device.
  EXPECT_EQ(stored(kDeviceIdKey), QStringLiteral("device-1"));
}

TEST_F(SessionStoreTest, MakesTheDeviceIdOnceInItsForm) {
  runSync(store->remove(kDeviceIdKey));
  const QString first = runSync(FerrolynCloudApiServiceProbe::deviceId(service));
  // The parts are platform, time in microseconds and 32 characters of the URL-safe base64
  // alphabet.
  const QRegularExpression form(QStringLiteral("^fy_desktop_(linux|macos)_%1_[A-Za-z0-9_-]{32}$").arg(kNowMicros));
  EXPECT_TRUE(form.match(first).hasMatch()) << first.toStdString();
  EXPECT_TRUE(first.startsWith(QStringLiteral("fy_desktop_") + FerrolynCloudApiService::platformName() + u'_'));
  // 11 for "fy_desktop_", 5 for "linux" or "macos", 16 digits of time, 32 characters at the end
  // and the two underscores between them make 66.
  EXPECT_EQ(first.size(), 66);
  EXPECT_EQ(stored(kDeviceIdKey), first);
  // The second call finds the stored id; a new one on every call would look like a new device each
  // time.
  EXPECT_EQ(runSync(FerrolynCloudApiServiceProbe::deviceId(service)), first);

  runSync(store->remove(kDeviceIdKey));
  const QString second = runSync(FerrolynCloudApiServiceProbe::deviceId(service));
  EXPECT_NE(second, first);
  for (const QString& id : {first, second}) {
    EXPECT_FALSE(id.contains(u'=') || id.contains(u'+') || id.contains(u'/')) << id.toStdString();
  }
}

TEST(PlatformNameTest, NamesThisPlatform) {
#ifdef Q_OS_MACOS
  EXPECT_EQ(FerrolynCloudApiService::platformName(), QStringLiteral("macos"));
#else
  // Every build that is not for macOS is expected to say "linux".
  EXPECT_EQ(FerrolynCloudApiService::platformName(), QStringLiteral("linux"));
#endif
}

// One payload and the text expected from it. A payload of nullopt stands for a body that gave no
// JSON object, which is what tryDecodeJsonObject returns then.
struct MessageCase {
  const char* name;
  std::optional<Json> payload;
  const char* expected;
};

class MessageFromPayloadTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageFromPayloadTest, TakesMessageThenErrorThenFallback) {
  EXPECT_EQ(FerrolynCloudApiServiceProbe::messageFromPayload(GetParam().payload, QStringLiteral("fallback")).toStdString(),
            GetParam().expected);
}

// Blank, empty and null values count as missing and hand over to the next source. What is taken
// gets trimmed, as " Kein Platz " shows, and numbers and booleans are used in their text form.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageFromPayloadTest,
    ::testing::Values(MessageCase{"None", std::nullopt, "fallback"},
                      MessageCase{"Message", Json{{"message", " Kein Platz "}, {"error", "e"}}, "Kein Platz"},
                      MessageCase{"BlankMessageFallsToError", Json{{"message", "  "}, {"error", "quota"}}, "quota"},
                      MessageCase{"NullMessageFallsToError", Json{{"message", nullptr}, {"error", "quota"}}, "quota"},
                      MessageCase{"NumberMessage", Json{{"message", 42}}, "42"},
                      MessageCase{"BooleanError", Json{{"error", true}}, "true"},
                      MessageCase{"NeitherUsable", Json{{"message", ""}, {"error", nullptr}}, "fallback"},
                      MessageCase{"EmptyObject", Json::object(), "fallback"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(DecodeJsonObjectTest, AcceptsOnlyObjects) {
  // The key b stays before a, so decoding keeps the order of the text, and "ü" is written back
  // unescaped.
  EXPECT_EQ(FerrolynCloudApiServiceProbe::decodeJsonObject(QStringLiteral(R"({"b":1,"a":"ü"})")).dump(),
            R"({"b":1,"a":"ü"})");
  // These are all valid JSON but no objects: decodeJsonObject raises the service's own error for
  // them, while the try form stays quiet and returns nothing.
  for (const char* text : {"[1,2]", "\"text\"", "12", "true", "null"}) {
    try {
      FerrolynCloudApiServiceProbe::decodeJsonObject(QString::fromUtf8(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const FerrolynCloudException& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Unerwartete API-Antwort.")) << text;
    }
    EXPECT_EQ(FerrolynCloudApiServiceProbe::tryDecodeJsonObject(QString::fromUtf8(text)), std::nullopt) << text;
  }
  // Text that is no JSON at all raises the parser's error instead, so callers of decodeJsonObject
  // have two exception types to expect. The try form swallows both.
  EXPECT_THROW(FerrolynCloudApiServiceProbe::decodeJsonObject(QStringLiteral("<html>oops</html>")), Json::parse_error);
  EXPECT_EQ(FerrolynCloudApiServiceProbe::tryDecodeJsonObject(QStringLiteral("<html>oops</html>")), std::nullopt);
  EXPECT_EQ(FerrolynCloudApiServiceProbe::tryDecodeJsonObject(QString()), std::nullopt);
}

TEST(SessionFromPayloadTest, TakesTextFormsAndRequiresTokenAndUserId) {
  // The number is too large for 32 bits and must come out with all its digits, neither cut nor in
  // exponent form.
  const FerrolynCloudSession session =
      FerrolynCloudApiServiceProbe::sessionFromPayload(Json{{"token", "t"}, {"userId", 1234567890123}});
  EXPECT_EQ(session.token, QStringLiteral("t"));
  EXPECT_EQ(session.userId, QStringLiteral("1234567890123"));
  EXPECT_EQ(session.provider, QStringLiteral("firebase"));
  // A missing user id, an empty token and a null user id are all the same fault.
  for (const Json& payload : {Json{{"token", "t"}}, Json{{"token", ""}, {"userId", "u"}}, Json{{"token", "t"}, {"userId", nullptr}}}) {
    try {
      FerrolynCloudApiServiceProbe::sessionFromPayload(payload);
      ADD_FAILURE() << "accepted " << payload.dump();
    } catch (const FerrolynCloudException& error) {
      EXPECT_EQ(error.message(), QStringLiteral("Cloud-Sitzung ist unvollständig."));
    }
  }
}

}  // namespace
