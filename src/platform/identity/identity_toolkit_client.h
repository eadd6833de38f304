#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/json.h"
#include "core/task.h"

class HttpClient;

// An account as the identity service describes it.
struct IdentityAccount {
  QString uid;
  std::optional<QString> email;
  std::optional<QString> displayName;
  bool emailVerified = false;
};

// The tokens of a signed-in account.
struct IdentityTokens {
  QString uid;
  QString idToken;
  QString refreshToken;
  std::int64_t expiresInSeconds = 0;
};

// Firebase Authentication's REST API (Identity Toolkit v1 and the Secure
// Token service). With an emulator host ("127.0.0.1:9099") every call goes
// to the emulator over http, as Firebase's own clients do; an emulator host
// that is not loopback is ignored. Failures are
// IdentityAuthError: the service's codes mapped to ours, a missing answer
// as "network-request-failed". Tokens and passwords never reach an error
// text.
class IdentityToolkitClient {
 public:
  IdentityToolkitClient(std::shared_ptr<HttpClient> http, QString apiKey, QString emulatorHost);

  Task<IdentityTokens> signUp(QString email, QString password);
  Task<IdentityTokens> signInWithPassword(QString email, QString password);
  // Signs in with a provider's ID token ("google.com", "apple.com");
  // `requestUri` is the address the provider answered to.
  Task<IdentityTokens> signInWithIdp(QString providerId, QString providerIdToken, QString requestUri);
  Task<void> updateDisplayName(QString idToken, QString displayName);
  Task<IdentityAccount> lookup(QString idToken);
  Task<IdentityTokens> refresh(QString refreshToken);

 private:
  QUrl identityToolkitUrl(const QString& method) const;
  QUrl secureTokenUrl() const;
  // POSTs `body` and yields the answer's JSON object.
  Task<Json> call(QUrl url, QByteArray body, QByteArray contentType, QStringList secrets);
  Task<Json> callJson(const char* method, Json body, QStringList secrets);

  std::shared_ptr<HttpClient> http_;
  QString apiKey_;
  QString emulatorHost_;
};
