/*
 * Keeps the signed-in user in memory and its record in the preferences store, with the refresh
 * token moved to the keyring when there is one that accepts it. initializeDefaultApp() comes
 * first: it restores the stored user and creates the toolkit client that the sign-in methods need.
 * Those methods end in completeSignIn(), which looks up the account, stores it and signals the
 * change. Each FirebaseUser is given this provider, and save() and endSession() act only for the
 * current one.
 */
#include "platform/identity/firebase_identity_provider.h"

#include "platform/http_client.h"
#include "platform/identity/firebase_user.h"
#include "platform/identity/google_grant.h"
#include "platform/identity/loopback_redirect_listener.h"
#include "platform/identity/oauth_browser_flow.h"
#include "platform/identity/oauth_provider_config.h"
#include "platform/keyring.h"
#include "platform/preferences_store.h"

FirebaseIdentityProvider::FirebaseIdentityProvider(FirebaseIdentityOptions options, QObject* parent)
    : IdentityProvider(parent), options_(std::move(options)) {}

FirebaseIdentityProvider::~FirebaseIdentityProvider() = default;

bool FirebaseIdentityProvider::hasInitializedApps() const { return toolkit_ != nullptr; }

Task<void> FirebaseIdentityProvider::initializeDefaultApp() {
  if (toolkit_) co_return;
  GoogleServiceInfo info = GoogleServiceInfo::read(GoogleServiceInfo::locate(options_.environment));
  auto toolkit = std::make_unique<IdentityToolkitClient>(
      options_.http, info.apiKey(), options_.environment.value(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST")));
  info.projectId();  // required like the key, though only the service uses it

  std::shared_ptr<FirebaseUser> restored = co_await storedUser();
  // The members are set after the last step that can throw, so a failed start leaves the provider
  // uninitialised and the call can be repeated. No signal is sent for the restored user.
  info_ = std::move(info);
  toolkit_ = std::move(toolkit);
  currentUser_ = std::move(restored);
}

// Gives null, meaning signed out, when there is no record, when it is not a JSON object, or when
// fromStoredJson finds no user in it.
Task<std::shared_ptr<FirebaseUser>> FirebaseIdentityProvider::storedUser() {
  const std::optional<QString> stored = co_await options_.store->getString(kStoredUserKey);
  if (!stored) co_return nullptr;
  Json record;
  try {
    record = parseJson(*stored);
  } catch (const Json::exception&) {
    co_return nullptr;
  }
  if (!record.is_object()) co_return nullptr;
  if (options_.keyring) {
    if (jsonText(record, "refreshToken").value_or(QString()).isEmpty()) {
      const std::optional<QString> token = co_await options_.keyring->read(kRefreshTokenSecret);
      // Without a token in the keyring the record goes on unchanged, and fromStoredJson decides
      // whether it still makes a user.
      if (token) record["refreshToken"] = token->toStdString();
    } else {
      // Kept in the database before a keyring answered: move it there.
      co_await storeRecord(record);
      co_await options_.store->dropJournal();
    }
  }
  std::optional<std::pair<IdentityAccount, QString>> user = FirebaseUser::fromStoredJson(record);
  if (!user) co_return nullptr;
  co_return std::make_shared<FirebaseUser>(this, std::move(user->first), std::move(user->second));
}

// Takes a copy on purpose: the erase below must not reach storedUser()'s record, which still needs
// the token to build the user.
Task<void> FirebaseIdentityProvider::storeRecord(Json record) {
  if (options_.keyring) {
    const QString token = jsonText(record, "refreshToken").value_or(QString());
    // The token leaves the record only after the keyring has taken it. If the write reports false
    // it stays in the stored record, and the next storedUser() tries the move again.
    if (co_await options_.keyring->write(kRefreshTokenSecret, token)) record.erase("refreshToken");
  }
  co_await options_.store->setString(kStoredUserKey, QString::fromStdString(record.dump()));
}

Task<void> FirebaseIdentityProvider::reloadSignedInUser() {
  if (!toolkit_) co_return;
  std::shared_ptr<FirebaseUser> stored = co_await storedUser();
  // The same account keeps this program's own user and its tokens.
  const QString before = currentUser_ ? currentUser_->uid() : QString();
  const QString after = stored ? stored->uid() : QString();
  // No user counts as an empty uid. Signed out before and after is therefore no change, while "a"
  // before and nothing after drops the user and signals null.
  if (before == after) co_return;
  currentUser_ = std::move(stored);
  Q_EMIT authStateChanged(currentUser_);
}

IdentityToolkitClient& FirebaseIdentityProvider::toolkit() {
  if (!toolkit_) {
    throw std::runtime_error("No Firebase App '[DEFAULT]' has been created - initialise the default app first");
  }
  return *toolkit_;
}

IdentityUserPtr FirebaseIdentityProvider::currentUser() const { return currentUser_; }

Task<IdentityUserPtr> FirebaseIdentityProvider::completeSignIn(IdentityTokens tokens) {
  // The account starts with just its uid, as the details come from a lookup that needs the new ID
  // token.
  auto user = std::make_shared<FirebaseUser>(this, IdentityAccount{tokens.uid, {}, {}, false}, tokens.refreshToken);
  user->setIdToken(tokens.idToken, tokens.expiresInSeconds);
  user->setAccount(co_await toolkit().lookup(tokens.idToken));
  // The lookup and the store come before currentUser_ changes: if either throws, the previous user
  // stays current and no signal goes out.
  co_await storeRecord(user->toStoredJson());
  // Set before the signal, so that a slot asking currentUser() already sees the new user.
  currentUser_ = user;
  Q_EMIT authStateChanged(user);
  co_return user;
}

Task<IdentityUserPtr> FirebaseIdentityProvider::signInWithEmailAndPassword(QString email, QString password) {
  co_return co_await completeSignIn(co_await toolkit().signInWithPassword(email, password));
}

Task<IdentityUserPtr> FirebaseIdentityProvider::createUserWithEmailAndPassword(QString email, QString password) {
  co_return co_await completeSignIn(co_await toolkit().signUp(email, password));
}

Task<IdentityUserPtr> FirebaseIdentityProvider::signInWithProvider(IdentityProviderDescription provider) {
  toolkit();  // fails without the default app
  // info_ is filled together with toolkit_, so it can be dereferenced once the check above has
  // passed.
  const OAuthProviderConfig config = oauthProviderConfig(provider.providerId, *info_, options_.environment);
  const OAuthIdentity identity = co_await authorizeInBrowser(
      config, provider.scopes, options_.http.get(), options_.openCommand.get(), options_.browserTimeLimit,
      [this](LoopbackRedirectListener& listener) {
        // With the listener as receiver, Qt drops this connection when the listener is destroyed,
        // and a later cancel cannot reach a finished flow.
        connect(this, &IdentityProvider::providerSignInCancelRequested, &listener, &LoopbackRedirectListener::cancel);
      });
  // Held before completeSignIn(), so the grant can still be revoked if the sign-in fails after the
  // browser step.
  if (config.providerId == kGoogleProviderId && options_.googleGrant && !identity.accessToken.isEmpty()) {
    options_.googleGrant->hold(identity.accessToken);
  }
  co_return co_await completeSignIn(
      co_await toolkit().signInWithIdp(config.providerId, identity.idToken, identity.redirectUri));
}

Task<void> FirebaseIdentityProvider::signOut() {
  // Storage is cleared first, even without a current user: if that throws, the user stays signed
  // in here, in step with what may still be stored.
  co_await options_.store->remove(kStoredUserKey);
  if (options_.keyring) co_await options_.keyring->remove(kRefreshTokenSecret);
  if (!currentUser_) co_return;
  currentUser_.reset();
  Q_EMIT authStateChanged(nullptr);
}

Task<void> FirebaseIdentityProvider::save(std::shared_ptr<FirebaseUser> user) {
  // A user replaced or signed out meanwhile is not written, or a late save would overwrite the
  // record of the account that came after.
  if (user != currentUser_) co_return;
  co_await storeRecord(user->toStoredJson());
}

Task<void> FirebaseIdentityProvider::endSession(std::shared_ptr<FirebaseUser> user) {
  // The same check keeps an old user's ended session from signing out its successor. `user` is
  // held by value and so outlives the reset of currentUser_.
  if (user == currentUser_) co_await signOut();
}
