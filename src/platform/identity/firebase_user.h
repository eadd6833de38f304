#pragma once

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

#include "core/date_time.h"
#include "core/json.h"
#include "platform/identity/identity_provider.h"
#include "platform/identity/identity_toolkit_client.h"

class FirebaseIdentityProvider;

// A signed-in account of our Firebase client. Its ID token is cached until
// shortly before it expires and renewed with the refresh token, which
// never leaves this object except into the provider's own stored record.
class FirebaseUser : public IdentityUser, public std::enable_shared_from_this<FirebaseUser> {
 public:
  FirebaseUser(FirebaseIdentityProvider* provider, IdentityAccount account, QString refreshToken);

  QString uid() const override { return account_.uid; }
  std::optional<QString> displayName() const override { return account_.displayName; }
  std::optional<QString> email() const override { return account_.email; }
  bool emailVerified() const override { return account_.emailVerified; }

  Task<QString> getIdToken(bool forceRefresh) override;
  Task<void> updateDisplayName(QString displayName) override;
  Task<void> reload() override;

  // A fresh ID token the caller already holds, valid for `expiresInSeconds`.
  void setIdToken(QString idToken, std::int64_t expiresInSeconds);
  void setAccount(IdentityAccount account) { account_ = std::move(account); }

  // The record kept across program runs, with the refresh token, and back.
  Json toStoredJson() const;
  static std::optional<std::pair<IdentityAccount, QString>> fromStoredJson(const Json& stored);

 private:
  FirebaseIdentityProvider& provider() const;
  // New tokens; a refused refresh token ends the user's session.
  Task<IdentityTokens> refreshTokens();

  QPointer<FirebaseIdentityProvider> provider_;
  IdentityAccount account_;
  QString refreshToken_;
  QString idToken_;
  DateTime idTokenExpiry_;
};
