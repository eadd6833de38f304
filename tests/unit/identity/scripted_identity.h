/*
 * Answers identity calls from fields that a test sets beforehand and logs the asynchronous ones as
 * text, in the order they arrive. A sign-in logs itself, waits at a gate while holdOperations is
 * set, and then raises the scripted failure or makes the scripted user current. The gate is the
 * name of a plain QObject: open() changes the name and so wakes whatever is waiting. Unset failure
 * pointers mean success, and a failure that was set stays in force until the test clears it.
 */
#pragma once

#include <QObject>
#include <QStringList>

#include <exception>
#include <optional>

#include "core/awaitables.h"
#include "platform/identity/identity_provider.h"

// Scripted doubles of the identity layer that record what they were asked
// and can hold an operation until the test lets it go on.

class ScriptedIdentityUser : public IdentityUser {
 public:
  explicit ScriptedIdentityUser(QString uid, std::optional<QString> email = std::nullopt,
                                std::optional<QString> displayName = std::nullopt)
      : uid_(std::move(uid)), email_(std::move(email)), displayName_(std::move(displayName)) {}

  QString uid() const override { return uid_; }
  std::optional<QString> displayName() const override { return displayName_; }
  std::optional<QString> email() const override { return email_; }
  bool emailVerified() const override { return verified; }
  Task<QString> getIdToken(bool forceRefresh) override {
    calls << (forceRefresh ? QStringLiteral("getIdToken(force)") : QStringLiteral("getIdToken"));
    co_return QStringLiteral("id-token-") + uid_;
  }
  Task<void> updateDisplayName(QString displayName) override {
    calls << QStringLiteral("updateDisplayName ") + displayName;
    // Raised before the name is stored, so a failed update leaves the old display name in place,
    // though the call is already logged.
    if (updateFailure) std::rethrow_exception(updateFailure);
    displayName_ = displayName;
    co_return;
  }
  // Only logged: no field changes, so a test that wants new data after a reload must set it
  // itself.
  Task<void> reload() override {
    calls << QStringLiteral("reload");
    co_return;
  }

  bool verified = false;
  std::exception_ptr updateFailure;
  QStringList calls;

 private:
  QString uid_;
  std::optional<QString> email_;
  std::optional<QString> displayName_;
};

class ScriptedIdentityProvider : public IdentityProvider {
 public:
  // A cancel ends a held provider sign-in as the browser flow does.
  ScriptedIdentityProvider() {
    connect(this, &IdentityProvider::providerSignInCancelRequested, this, [this] {
      // The flag goes up before the gate opens, so the held sign-in finds it set whenever it
      // resumes.
      providerCanceled = true;
      open();
    });
  }

  // Configuration: what initialising the default app does.
  bool configured = true;      // false: initialising fails naming the plist
  bool initCreatesApp = true;  // false: it completes without an app
  bool apps = false;

  // What the next sign-in operation yields or raises.
  IdentityUserPtr nextUser;
  // Wins over nextUser when both are set.
  std::exception_ptr nextFailure;
  std::exception_ptr signOutFailure;
  bool holdOperations = false;  // operations wait until open() is called
  bool providerCanceled = false;

  IdentityUserPtr current;
  QStringList calls;
  std::optional<IdentityProviderDescription> lastProvider;

  // Appending a character makes the name differ each time ("", "+", "++"), which matters because
  // Qt emits objectNameChanged only on a real change. The gate keeps no memory: opening it while
  // nothing waits does not let a later held operation through.
  void open() { gate_.setObjectName(gate_.objectName() + u'+'); }
  void signIn(IdentityUserPtr user) {
    // Set before the signal, so a listener that asks currentUser() already gets this user.
    current = user;
    Q_EMIT authStateChanged(user);
  }

  bool hasInitializedApps() const override { return apps; }
  Task<void> initializeDefaultApp() override {
    calls << QStringLiteral("initializeDefaultApp");
    if (!configured) throw std::runtime_error("GoogleService-Info.plist: not found (looked in /nowhere)");
    apps = initCreatesApp;
    co_return;
  }
  IdentityUserPtr currentUser() const override { return current; }
  Task<IdentityUserPtr> signInWithEmailAndPassword(QString email, QString password) override {
    calls << QStringLiteral("signIn %1 %2").arg(email, password);
    co_return co_await finishSignIn();
  }
  Task<IdentityUserPtr> createUserWithEmailAndPassword(QString email, QString password) override {
    calls << QStringLiteral("createUser %1 %2").arg(email, password);
    co_return co_await finishSignIn();
  }
  Task<IdentityUserPtr> signInWithProvider(IdentityProviderDescription provider) override {
    calls << QStringLiteral("signInWithProvider ") + provider.providerId;
    lastProvider = provider;
    // Clears a cancel left from an earlier attempt. It has to happen before the wait, since a
    // cancel during the wait is the one that counts.
    providerCanceled = false;
    co_await hold();
    // Checked before result(), so a canceled sign-in leaves current alone and hides any
    // nextFailure.
    if (providerCanceled) throw std::runtime_error(provider.providerId.toStdString() + ": sign-in canceled by the user");
    co_return result();
  }
  Task<void> signOut() override {
    calls << QStringLiteral("signOut");
    if (holdOperations) co_await nextSignal(&gate_, &QObject::objectNameChanged);
    // A failed sign-out keeps the current user and emits no state change.
    if (signOutFailure) std::rethrow_exception(signOutFailure);
    current.reset();
    Q_EMIT authStateChanged(nullptr);
  }

 private:
  Task<IdentityUserPtr> finishSignIn() {
    co_await hold();
    co_return result();
  }
  Task<void> hold() {
    if (holdOperations) co_await nextSignal(&gate_, &QObject::objectNameChanged);
  }
  // With neither a failure nor a user scripted this yields null and keeps whoever was current.
  IdentityUserPtr result() {
    if (nextFailure) std::rethrow_exception(nextFailure);
    // Without the state event: a listener's exchange would outlive the test.
    if (nextUser) current = nextUser;
    return nextUser;
  }

  QObject gate_;
};

class RecordingGoogleSignInClient : public GoogleSignInClient {
 public:
  std::exception_ptr initializeFailure;
  std::exception_ptr disconnectFailure;
  QStringList calls;

  Task<void> initialize() override {
    // Logged ahead of the failure check, so a failing call still shows up in the list.
    calls << QStringLiteral("initialize");
    if (initializeFailure) std::rethrow_exception(initializeFailure);
    co_return;
  }
  Task<void> disconnect() override {
    calls << QStringLiteral("disconnect");
    if (disconnectFailure) std::rethrow_exception(disconnectFailure);
    co_return;
  }
};
