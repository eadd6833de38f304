/*
 * Keeps one signed-in account usable: getIdToken hands out the cached ID token or trades the
 * refresh token for new ones, and updateDisplayName and reload obtain their token through it
 * before they call the toolkit. After a successful change the user goes back to the provider's
 * save; an error that endsUserSession accepts goes through endSession first and is then thrown on.
 * The coroutines take a shared pointer to their own object, so a user must be owned by a
 * shared_ptr before they are called.
 */
#include "platform/identity/firebase_user.h"

#include "platform/identity/firebase_identity_provider.h"
#include "platform/identity/identity_error_codes.h"

namespace {

// A cached ID token is renewed this long before it expires.
constexpr std::int64_t kRenewBeforeExpiryMicros = 5LL * 60 * 1'000'000;

}  // namespace

FirebaseUser::FirebaseUser(FirebaseIdentityProvider* provider, IdentityAccount account, QString refreshToken)
    : provider_(provider), account_(std::move(account)), refreshToken_(std::move(refreshToken)) {}

FirebaseIdentityProvider& FirebaseUser::provider() const {
  // The QPointer turns null when the provider is destroyed, which can happen while a coroutine is
  // suspended, so the pointer is tested at each use and not kept as a reference.
  if (!provider_) throw IdentityAuthError(identity_error_code::kAppDeleted, QStringLiteral("the identity provider is gone"));
  return *provider_;
}

void FirebaseUser::setIdToken(QString idToken, std::int64_t expiresInSeconds) {
  idToken_ = std::move(idToken);
  // With expiresInSeconds 3600 the expiry lies 3,600,000,000 microseconds ahead, and getIdToken
  // stops using the token once 3300 seconds have passed.
  idTokenExpiry_ = DateTime::fromMicroseconds(
      provider().now().microsecondsSinceEpoch() + expiresInSeconds * 1'000'000, true);
}

Task<IdentityTokens> FirebaseUser::refreshTokens() {
  auto self = shared_from_this();
  std::optional<IdentityAuthError> refused;
  try {
    co_return co_await provider().toolkit().refresh(refreshToken_);
  } catch (const IdentityAuthError& error) {
    if (!endsUserSession(error)) throw;
    // co_await is not allowed inside a catch handler, so the error is copied out and the session
    // ended after the block.
    refused = error;
  }
  co_await provider().endSession(self);
  throw *refused;
}

Task<QString> FirebaseUser::getIdToken(bool forceRefresh) {
  // Keeps the object alive across the suspensions below, even if the other owners let go of it
  // meanwhile.
  auto self = shared_from_this();
  const std::int64_t now = provider().now().microsecondsSinceEpoch();
  if (!forceRefresh && !idToken_.isEmpty() &&
      now + kRenewBeforeExpiryMicros < idTokenExpiry_.microsecondsSinceEpoch()) {
    co_return idToken_;
  }
  const IdentityTokens tokens = co_await refreshTokens();
  // An answer without a refresh token leaves the old one in force. A new one must be in place
  // before save writes the record.
  if (!tokens.refreshToken.isEmpty()) refreshToken_ = tokens.refreshToken;
  setIdToken(tokens.idToken, tokens.expiresInSeconds);
  co_await provider().save(self);
  co_return idToken_;
}

Task<void> FirebaseUser::updateDisplayName(QString displayName) {
  auto self = shared_from_this();
  const QString idToken = co_await getIdToken(false);
  co_await provider().toolkit().updateDisplayName(idToken, displayName);
  account_.displayName = displayName.isEmpty() ? std::nullopt : std::optional(displayName);
  co_await provider().save(self);
}

Task<void> FirebaseUser::reload() {
  auto self = shared_from_this();
  const QString idToken = co_await getIdToken(false);
  std::optional<IdentityAuthError> refused;
  try {
    // A failed lookup leaves the account data as it was. An answer without users arrives here as
    // kUserNotFound and so ends the session too.
    account_ = co_await provider().toolkit().lookup(idToken);
  } catch (const IdentityAuthError& error) {
    if (!endsUserSession(error)) throw;
    refused = error;
  }
  if (refused) {
    co_await provider().endSession(self);
    throw *refused;
  }
  co_await provider().save(self);
}

Json FirebaseUser::toStoredJson() const {
  Json stored = {{"uid", account_.uid.toStdString()}};
  if (account_.email) stored["email"] = account_.email->toStdString();
  if (account_.displayName) stored["displayName"] = account_.displayName->toStdString();
  stored["emailVerified"] = account_.emailVerified;
  stored["refreshToken"] = refreshToken_.toStdString();
  return stored;
}

std::optional<std::pair<IdentityAccount, QString>> FirebaseUser::fromStoredJson(const Json& stored) {
  IdentityAccount account{jsonText(stored, "uid").value_or(QString()), jsonText(stored, "email"),
                          jsonText(stored, "displayName"), jsonFlag(stored, "emailVerified")};
  const QString refreshToken = jsonText(stored, "refreshToken").value_or(QString());
  // Both values are required, so a record whose refresh token is kept elsewhere needs it put back
  // before this call.
  if (account.uid.isEmpty() || refreshToken.isEmpty()) return std::nullopt;
  return std::pair{std::move(account), refreshToken};
}
