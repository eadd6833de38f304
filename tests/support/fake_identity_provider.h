#pragma once

#include <QString>

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/identity/identity_provider.h"

// A signed-in user whose tokens come from a script. A forced request takes
// the next scripted fresh token (or makes "fresh-token-<n>") and caches it;
// an unforced one returns the cached token, or a fresh one when none is.
class FakeIdentityUser : public IdentityUser {
 public:
  explicit FakeIdentityUser(QString uid, std::optional<QString> email = std::nullopt,
                            std::optional<QString> displayName = std::nullopt);

  QString uid() const override { return uid_; }
  std::optional<QString> displayName() const override { return displayName_; }
  std::optional<QString> email() const override { return email_; }
  bool emailVerified() const override { return emailVerified_; }
  Task<QString> getIdToken(bool forceRefresh) override;
  Task<void> updateDisplayName(QString displayName) override;
  Task<void> reload() override;

  void setCachedToken(QString token) { cachedToken_ = std::move(token); }
  void queueFreshToken(QString token) { freshTokens_.push_back(std::move(token)); }
  // Makes every later getIdToken fail with this error.
  void failTokensWith(std::exception_ptr error) { tokenError_ = std::move(error); }
  void setEmailVerified(bool verified) { emailVerified_ = verified; }

  // The forceRefresh flag of each getIdToken call, in order.
  const std::vector<bool>& tokenRequests() const { return tokenRequests_; }
  int reloadCount() const { return reloadCount_; }

 private:
  QString uid_;
  std::optional<QString> email_;
  std::optional<QString> displayName_;
  bool emailVerified_ = false;
  std::optional<QString> cachedToken_;
  std::deque<QString> freshTokens_;
  int issued_ = 0;
  std::exception_ptr tokenError_;
  std::vector<bool> tokenRequests_;
  int reloadCount_ = 0;
};

// The identity provider with accounts held in memory. Sign-in operations
// fail with the provider's codes ("user-not-found", "wrong-password",
// "email-already-in-use"); provider sign-in yields the scripted result.
class FakeIdentityProvider : public IdentityProvider {
  Q_OBJECT

 public:
  explicit FakeIdentityProvider(bool initialized = true);

  bool hasInitializedApps() const override { return initialized_; }
  Task<void> initializeDefaultApp() override;
  IdentityUserPtr currentUser() const override { return currentUser_; }
  Task<IdentityUserPtr> signInWithEmailAndPassword(QString email, QString password) override;
  Task<IdentityUserPtr> createUserWithEmailAndPassword(QString email, QString password) override;
  Task<IdentityUserPtr> signInWithProvider(IdentityProviderDescription provider) override;
  Task<void> signOut() override;

  // Sets the current user and announces it, as a restored sign-in would.
  void setCurrentUser(IdentityUserPtr user);
  void addAccount(const QString& email, const QString& password, std::shared_ptr<FakeIdentityUser> user);
  // The next provider sign-in yields this user, or fails with `error` when set.
  void scriptProviderSignIn(IdentityUserPtr user, std::exception_ptr error = nullptr);
  void failInitializationWith(std::exception_ptr error) { initializationError_ = std::move(error); }
  // Provider sign-ins wait for a browser that never answers, until cancelled.
  void waitForBrowser() { browserNeverAnswers_ = true; }

  const std::vector<IdentityProviderDescription>& providerSignIns() const { return providerSignIns_; }
  int signOutCount() const { return signOutCount_; }

 private:
  struct Account {
    QString password;
    std::shared_ptr<FakeIdentityUser> user;
  };

  bool initialized_;
  std::exception_ptr initializationError_;
  IdentityUserPtr currentUser_;
  std::map<QString, Account> accounts_;
  IdentityUserPtr providerUser_;
  std::exception_ptr providerError_;
  bool browserNeverAnswers_ = false;
  std::vector<IdentityProviderDescription> providerSignIns_;
  int signOutCount_ = 0;
};
