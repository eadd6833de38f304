#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

#include "core/task.h"

// The identity provider's user object. The provider owns it; services hold
// a shared reference while they need it.
class IdentityUser {
 public:
  virtual ~IdentityUser() = default;
  virtual QString uid() const = 0;
  virtual std::optional<QString> displayName() const = 0;
  virtual std::optional<QString> email() const = 0;
  virtual bool emailVerified() const = 0;
  // The ID token; a cached one unless `forceRefresh` or it is about to expire.
  virtual Task<QString> getIdToken(bool forceRefresh) = 0;
  virtual Task<void> updateDisplayName(QString displayName) = 0;
  virtual Task<void> reload() = 0;
};

using IdentityUserPtr = std::shared_ptr<IdentityUser>;

// The identity provider's ids of the federated providers; failures of a
// provider's sign-in name its id.
inline const QString kGoogleProviderId = QStringLiteral("google.com");
inline const QString kAppleProviderId = QStringLiteral("apple.com");

// A provider for federated sign-in ("google.com", "apple.com") and the
// scopes asked of it.
struct IdentityProviderDescription {
  QString providerId;
  QStringList scopes;
};

// A failure of the identity provider's authentication with its text code
// ("wrong-password", "email-already-in-use", ...). what() carries the code
// and the provider's own description, never a token or password.
class IdentityAuthError : public std::runtime_error {
 public:
  IdentityAuthError(QString code, const QString& description)
      : std::runtime_error(("[" + code + "] " + description).toStdString()), code_(std::move(code)) {}
  const QString& code() const { return code_; }

 private:
  QString code_;
};

// Firebase Authentication as the services see it: the default app, its
// current user and sign-in state changes, and the sign-in operations.
class IdentityProvider : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Whether the list of initialised apps is not empty.
  virtual bool hasInitializedApps() const = 0;
  // Initialises the default app from its configuration; fails with a text
  // naming "GoogleService-Info.plist" when that file is missing or unreadable.
  virtual Task<void> initializeDefaultApp() = 0;

  virtual IdentityUserPtr currentUser() const = 0;

  // Each yields the signed-in user (none when the operation ended without one).
  virtual Task<IdentityUserPtr> signInWithEmailAndPassword(QString email, QString password) = 0;
  virtual Task<IdentityUserPtr> createUserWithEmailAndPassword(QString email, QString password) = 0;
  virtual Task<IdentityUserPtr> signInWithProvider(IdentityProviderDescription provider) = 0;
  virtual Task<void> signOut() = 0;
  // Reads the signed-in user from the store again, for when another program
  // on the same data signed in or out; signals a change of user. A provider
  // that keeps no user in a store has nothing to read.
  virtual Task<void> reloadSignedInUser() { co_return; }
  // Ends a provider sign-in that waits for the browser, as if the user had
  // closed the page there.
  void cancelProviderSignIn() { Q_EMIT providerSignInCancelRequested(); }

 Q_SIGNALS:
  void providerSignInCancelRequested();
  // After every sign-in and sign-out, with the new user or none.
  void authStateChanged(IdentityUserPtr user);
};

// The Google Sign-In client: only initialised and disconnected at sign-out.
class GoogleSignInClient {
 public:
  virtual ~GoogleSignInClient() = default;
  virtual Task<void> initialize() = 0;
  virtual Task<void> disconnect() = 0;
};
