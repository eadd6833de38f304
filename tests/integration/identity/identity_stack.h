#pragma once

#include <QProcessEnvironment>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/identity/google_grant.h"
#include "platform/keyring.h"
#include "platform/preferences_store.h"
#include "support/fake_oauth_server.h"
#include "support/temp_folder.h"

// The loopback stack as the identity tests see it: the Auth emulator (and
// for the session exchange ferrolyn-server), a fake OAuth server for the
// providers, and a preferences store in a temporary folder.
class IdentityStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* needed[] = {"FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO", "FERROLYN_API_BASE_URL"};
    for (const char* name : needed) {
      if (!qEnvironmentVariableIsEmpty(name)) continue;
      if (qEnvironmentVariableIntValue("FERROLYN_REQUIRE_STACK") == 1) {
        GTEST_FAIL() << name << " is not set, but FERROLYN_REQUIRE_STACK=1";
      }
      GTEST_SKIP() << name << " is not set: the loopback stack is not running (scripts/dev-stack start)";
    }
    environment = QProcessEnvironment::systemEnvironment();
    oauth.configure(environment, QStringLiteral("GOOGLE"), QStringLiteral("google-test-client"));
    oauth.configure(environment, QStringLiteral("APPLE"), QStringLiteral("apple-test-client"));
    provider = makeProvider();
    runSync(provider->initializeDefaultApp());
  }

  // A provider over the same store file, as a new program run would have.
  std::shared_ptr<FirebaseIdentityProvider> makeProvider() {
    FirebaseIdentityOptions options;
    options.store = std::make_shared<PreferencesStore>(storePath());
    options.keyring = keyring;
    options.http = http;
    options.openCommand = browser;
    options.googleGrant = grant;
    options.environment = environment;
    options.browserTimeLimit = browserTimeLimit;
    options.clock = [this] { return DateTime::fromMicroseconds(DateTime::now().microsecondsSinceEpoch() + clockShift, true); };
    return std::make_shared<FirebaseIdentityProvider>(std::move(options));
  }

  QString storePath() const { return folder.file(QStringLiteral("data/preferences.sqlite")); }

  static QString uniqueEmail() {
    return QStringLiteral("identity-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
  }

  // Changes an account with the emulator's administrator access.
  void adminUpdate(const QString& uid, Json fields) {
    fields["localId"] = uid.toStdString();
    const QString project = environment.value(QStringLiteral("FERROLYN_FIREBASE_PROJECT_ID"), QStringLiteral("demo-ferrolyn"));
    const QUrl url(QStringLiteral("http://%1/identitytoolkit.googleapis.com/v1/projects/%2/accounts:update")
                       .arg(environment.value(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST")), project));
    const HttpResponse response = runSync(http->post(url, QByteArray::fromStdString(fields.dump()), "application/json",
                                                     {{"Authorization", "Bearer owner"}}));
    ASSERT_TRUE(response.isSuccess()) << response.body.toStdString();
  }

  TempFolder folder;
  QProcessEnvironment environment;
  FakeOAuthServer oauth;
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  std::shared_ptr<GoogleGrant> grant = std::make_shared<GoogleGrant>();
  std::chrono::milliseconds browserTimeLimit = std::chrono::seconds(60);
  std::int64_t clockShift = 0;  // microseconds added to the provider's clock
  std::shared_ptr<Keyring> keyring;  // given to the providers made from here on
  std::shared_ptr<FirebaseIdentityProvider> provider;
};
