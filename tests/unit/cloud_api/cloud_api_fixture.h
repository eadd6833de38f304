/*
 * Supplies the shared setting of the cloud API tests: a real service and HTTP client talking to a
 * fake server, a preferences store in a temporary folder, a fake identity provider and a fixed
 * clock. SetUp stores a device id; a test then calls signIn for a session, or leaves it out to
 * test calls without one. grantExchanges makes renewals succeed, and cloudErrorOf turns an
 * expected failure into text that can be compared. A probe forwards to the service's private
 * steps.
 */
#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "support/fake_http_server.h"
#include "support/fake_identity_provider.h"
#include "support/temp_folder.h"

// Lets the test library print a QString as text in failure messages. It sits in the global
// namespace, where lookup by argument type finds it.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

// Reaches the service's private steps for direct tests.
struct FerrolynCloudApiServiceProbe {
  static Task<void> storeSession(FerrolynCloudApiService& service, FerrolynCloudSession session) {
    return service._storeSession(std::move(session));
  }
  static Task<QString> deviceId(FerrolynCloudApiService& service) { return service._deviceId(); }
  static FerrolynCloudSession sessionFromPayload(const Json& payload) {
    // The three optional arguments stay empty, so the session is built from the payload alone.
    return FerrolynCloudApiService::_sessionFromPayload(payload, std::nullopt, std::nullopt, std::nullopt);
  }
  static Json decodeJsonObject(const QString& text) { return FerrolynCloudApiService::_decodeJsonObject(text); }
  static std::optional<Json> tryDecodeJsonObject(const QString& text) {
    return FerrolynCloudApiService::_tryDecodeJsonObject(text);
  }
  static QString messageFromPayload(const std::optional<Json>& payload, const QString& fallback) {
    return FerrolynCloudApiService::_messageFromPayload(payload, fallback);
  }
  static Task<Json> authorizedPost(FerrolynCloudApiService& service, QString path, Json body) {
    return service._authorizedPost(std::move(path), std::move(body));
  }
};

namespace cloud_test {

// The names are written out here as the tests expect them in the store, so a renamed key makes
// tests fail instead of silently losing saved sessions.
inline const QString kTokenKey = QStringLiteral("ferrolyn_cloud_session_token_v1");
inline const QString kUserIdKey = QStringLiteral("ferrolyn_cloud_session_user_id_v1");
inline const QString kProviderKey = QStringLiteral("ferrolyn_cloud_session_provider_v1");
inline const QString kFirebaseUidKey = QStringLiteral("ferrolyn_cloud_session_firebase_uid_v1");
inline const QString kEmailKey = QStringLiteral("ferrolyn_cloud_session_email_v1");
inline const QString kNameKey = QStringLiteral("ferrolyn_cloud_session_name_v1");
inline const QString kDeviceIdKey = QStringLiteral("ferrolyn_cloud_device_id_v1");

// The text of the cloud error a task raises; fails the test when it raises
// nothing or something else.
template <typename T>
std::string cloudErrorOf(Task<T> task) {
  try {
    runSync(std::move(task));
  } catch (const FerrolynCloudException& error) {
    return error.message().toStdString();
  } catch (const std::exception& error) {
    // A non-fatal failure, because fatal assertions cannot be used in a function that returns a
    // value. The empty text then also fails a comparison with an expected message.
    ADD_FAILURE() << "raised another error: " << error.what();
    return {};
  }
  ADD_FAILURE() << "raised nothing";
  return {};
}

// A service against a fake peer, with its store in a temporary folder and
// a fixed device id and clock.
class CloudApiTest : public ::testing::Test {
 protected:
  // The digits below a millisecond are not zero, so a time stamp cut to milliseconds would not
  // compare equal.
  static constexpr std::int64_t kNowMicros = 1'700'000'000'123'456;

  // Derived fixtures that override this have to call it first.
  void SetUp() override {
    runSync(store->setString(kDeviceIdKey, QStringLiteral("device-1")));
  }

  // A signed-in user "uid-1" with a stored session that belongs to them.
  void signIn(const QString& sessionToken = QStringLiteral("session-1")) {
    // User and session both name "uid-1"; the session is stored through the service itself and so
    // in the form it reads back.
    identity->setCurrentUser(user);
    runSync(FerrolynCloudApiServiceProbe::storeSession(
        service, FerrolynCloudSession{sessionToken, QStringLiteral("user-1"), QStringLiteral("firebase"),
                                      QStringLiteral("uid-1"), std::nullopt, std::nullopt}));
  }

  // Every exchange grants session "session-<n>" for "uid-1".
  void grantExchanges() {
    // The counter is shared because the handler must be copyable and an atomic is not. It starts
    // at 1 and is raised before use, so the first grant is "session-2" and cannot be mistaken for
    // the default "session-1" of signIn.
    server.handle("POST", "/api/auth/firebase-session", [counter = std::make_shared<std::atomic<int>>(1)](const RecordedRequest&) {
      const int n = ++*counter;
      return ScriptedAnswer::json(200, Json{{"ok", true},
                                            {"token", "session-" + std::to_string(n)},
                                            {"userId", "user-1"},
                                            {"account", Json{{"uid", "uid-1"}}}});
    });
  }

  std::optional<QString> stored(const QString& key) { return runSync(store->getString(key)); }

  // A missing header gives an empty text, which fails the comparison instead of throwing.
  static std::string bearerOf(const RecordedRequest& request) { return request.header("Authorization").value_or(""); }

  // The order of these members matters: they are built top to bottom and destroyed in reverse. The
  // store needs the folder's path and the service needs the store and the server's address, so
  // folder and server come first and the service last.
  TempFolder folder;
  FakeHttpServer server;
  std::shared_ptr<PreferencesStore> store =
      std::make_shared<PreferencesStore>(folder.file(QStringLiteral("prefs/preferences.sqlite")));
  std::shared_ptr<FakeIdentityProvider> identity = std::make_shared<FakeIdentityProvider>();
  // Exists from the start but is not the current user until signIn sets it.
  std::shared_ptr<FakeIdentityUser> user =
      std::make_shared<FakeIdentityUser>(QStringLiteral("uid-1"), QStringLiteral("ada@example.org"));
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  FerrolynCloudApiService service{store, identity, http, server.baseUrl(),
                                  [] { return DateTime::fromMicroseconds(kNowMicros, false); }};
};

}  // namespace cloud_test
