#pragma once

#include <QProcessEnvironment>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/date_time.h"
#include "platform/identity/google_service_info.h"
#include "platform/identity/identity_provider.h"
#include "platform/identity/identity_toolkit_client.h"

class FirebaseUser;
class GoogleGrant;
class HttpClient;
class Keyring;
class OpenCommand;
class PreferencesStore;

// What the Firebase client works with. The environment supplies
// FIREBASE_AUTH_EMULATOR_HOST, FERROLYN_GOOGLE_SERVICE_INFO and the
// provider settings; tests pass their own.
struct FirebaseIdentityOptions {
  std::shared_ptr<PreferencesStore> store;
  // Holds the refresh token when there is one; else it stays in the record.
  std::shared_ptr<Keyring> keyring;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<OpenCommand> openCommand;  // shows the providers' sign-in pages
  std::shared_ptr<GoogleGrant> googleGrant;  // receives the grant of a Google sign-in
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  std::chrono::milliseconds browserTimeLimit = std::chrono::minutes(5);
  std::function<DateTime()> clock = [] { return DateTime::now(); };
};

// Firebase Authentication over its REST API. The signed-in user (its
// refresh token and profile) is kept in the preferences store and restored
// when the default app is initialised.
class FirebaseIdentityProvider : public IdentityProvider {
  Q_OBJECT

 public:
  // The preference holding the signed-in user's record.
  static inline const QString kStoredUserKey = QStringLiteral("ferrolyn_firebase_auth_user_v1");
  // The keyring entry of the signed-in user's refresh token.
  static inline const QString kRefreshTokenSecret = QStringLiteral("ferrolyn_firebase_refresh_token_v1");

  explicit FirebaseIdentityProvider(FirebaseIdentityOptions options, QObject* parent = nullptr);
  ~FirebaseIdentityProvider() override;

  bool hasInitializedApps() const override;
  Task<void> initializeDefaultApp() override;
  IdentityUserPtr currentUser() const override;

  Task<IdentityUserPtr> signInWithEmailAndPassword(QString email, QString password) override;
  Task<IdentityUserPtr> createUserWithEmailAndPassword(QString email, QString password) override;
  Task<IdentityUserPtr> signInWithProvider(IdentityProviderDescription provider) override;
  Task<void> signOut() override;
  Task<void> reloadSignedInUser() override;

  // For the users this provider signed in.
  IdentityToolkitClient& toolkit();
  DateTime now() const { return options_.clock(); }
  // Stores the user's record when it is the signed-in user.
  Task<void> save(std::shared_ptr<FirebaseUser> user);
  // Signs the user out when it is the signed-in user.
  Task<void> endSession(std::shared_ptr<FirebaseUser> user);

 private:
  Task<IdentityUserPtr> completeSignIn(IdentityTokens tokens);
  // The user record in the store, if there is a readable one.
  Task<std::shared_ptr<FirebaseUser>> storedUser();
  // Stores a user record; its refresh token goes to the keyring instead
  // when one takes it.
  Task<void> storeRecord(Json record);

  FirebaseIdentityOptions options_;
  std::optional<GoogleServiceInfo> info_;
  std::unique_ptr<IdentityToolkitClient> toolkit_;
  std::shared_ptr<FirebaseUser> currentUser_;
};
