#pragma once

#include <QString>

#include <exception>
#include <memory>
#include <optional>

#include "core/errors.h"
#include "core/observable.h"
#include "core/task.h"
#include "platform/identity/identity_provider.h"

class FerrolynCloudApiService;

// A check of the sign-in service failed; carries the German text.
class FerrolynAuthException : public FerrolynException {
 public:
  using FerrolynException::FerrolynException;
};

// Sign-in state and the sign-in flows: e-mail and password, Google, Apple,
// password reset and sign-out. Every failure ends as a German text in
// `errorMessage`; no operation fails towards its caller.
class FerrolynAuthService : public Observable {
  Q_OBJECT
  Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY changed)
  Q_PROPERTY(bool isFirebaseReady READ isFirebaseReady NOTIFY changed)
  Q_PROPERTY(bool isGoogleSignInInitialized READ isGoogleSignInInitialized NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY changed)
  Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
  // Null text when there is none.
  Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY changed)
  Q_PROPERTY(QString infoMessage READ infoMessageText NOTIFY changed)
  // The provider ("google.com", "apple.com") whose sign-in waits for the
  // browser; empty otherwise.
  Q_PROPERTY(QString waitingProvider READ waitingProvider NOTIFY changed)

 public:
  FerrolynAuthService(std::shared_ptr<IdentityProvider> identity, std::shared_ptr<GoogleSignInClient> googleSignIn,
                      std::shared_ptr<FerrolynCloudApiService> cloud, QObject* parent = nullptr);

  Task<void> initialize();

  const IdentityUserPtr& currentUser() const { return currentUser_; }
  bool isInitialized() const { return isInitialized_; }
  bool isFirebaseReady() const { return isFirebaseReady_; }
  bool isGoogleSignInInitialized() const { return isGoogleSignInInitialized_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  const std::optional<QString>& infoMessage() const { return infoMessage_; }
  bool isAuthenticated() const { return currentUser_ != nullptr; }
  QString accountLabel() const;
  const QString& waitingProvider() const { return waitingProvider_; }

  Task<bool> signInWithEmailPassword(QString email, QString password);
  Task<bool> registerWithEmailPassword(QString displayName, QString email, QString password);
  Task<bool> sendPasswordResetForEmail(QString email);
  Task<bool> signInWithGoogle();
  Task<bool> signInWithApple();
  Task<void> signOut();
  // Ends the wait of a provider sign-in; it then fails as cancelled.
  void cancelProviderSignIn();

 private:
  friend struct FerrolynAuthServiceProbe;  // tests of the private steps

  QString errorMessageText() const { return errorMessage_.value_or(QString()); }
  QString infoMessageText() const { return infoMessage_.value_or(QString()); }

  Task<void> _onAuthStateChanged(IdentityUserPtr user);
  Task<bool> _initializeFirebaseIfNeeded();
  Task<void> _requireFirebaseReady(QString fallbackMessage);
  Task<void> _refreshCloudSessionForCurrentUser(bool silent);

  // The frame of every sign-in operation; `body` yields the success text.
  Task<bool> _runOperation(Task<QString> body);
  Task<QString> _signInWithEmailPasswordBody(QString email, QString password);
  Task<QString> _registerWithEmailPasswordBody(QString displayName, QString email, QString password);
  Task<QString> _sendPasswordResetBody(QString email);
  Task<QString> _signInWithProviderBody(IdentityProviderDescription provider, QString notReadyText,
                                        QString incompleteText, QString successText);
  Task<bool> _sendCustomVerificationForCurrentUser();
  Task<void> _initializeGoogleSignInIfNeeded();
  Task<void> _disconnectGoogleIfNeeded();

  static QString _normalizeEmail(const QString& email);
  static void _validateEmail(const QString& email);
  static void _validateEmailAndPassword(const QString& email, const QString& password, bool requireMinimumLength);
  static QString _friendlyAuthError(std::exception_ptr failure);

  std::shared_ptr<IdentityProvider> identity_;
  std::shared_ptr<GoogleSignInClient> googleSignIn_;
  std::shared_ptr<FerrolynCloudApiService> cloud_;

  IdentityUserPtr currentUser_;
  bool isInitialized_ = false;
  bool isFirebaseReady_ = false;
  bool isGoogleSignInInitialized_ = false;
  bool isBusy_ = false;
  QString waitingProvider_;
  std::optional<QString> errorMessage_;
  std::optional<QString> infoMessage_;
};
