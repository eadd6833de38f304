/*
 * Plays the sign-in service and its users without a network: accounts, tokens and errors are
 * scripted, and calls are counted or recorded for the test. The operations wait for nextTurn()
 * before they change the state or fail, so callers meet them as asynchronous. Each change of user
 * goes through setCurrentUser, which stores the user and then emits authStateChanged.
 */
#include "support/fake_identity_provider.h"

#include "core/awaitables.h"

FakeIdentityUser::FakeIdentityUser(QString uid, std::optional<QString> email, std::optional<QString> displayName)
    : uid_(std::move(uid)), email_(std::move(email)), displayName_(std::move(displayName)) {}

Task<QString> FakeIdentityUser::getIdToken(bool forceRefresh) {
  // Noted before the wait and before a scripted error, so failed requests show up too.
  tokenRequests_.push_back(forceRefresh);
  co_await nextTurn();
  if (tokenError_) std::rethrow_exception(tokenError_);
  // Scripted tokens go first, then numbered ones. With "a" scripted and nothing cached, calls with
  // false, false, true give "a", "a", "fresh-token-1".
  if (forceRefresh || !cachedToken_) {
    if (freshTokens_.empty()) {
      cachedToken_ = QStringLiteral("fresh-token-%1").arg(++issued_);
    } else {
      cachedToken_ = freshTokens_.front();
      freshTokens_.pop_front();
    }
  }
  co_return *cachedToken_;
}

Task<void> FakeIdentityUser::updateDisplayName(QString displayName) {
  co_await nextTurn();
  displayName_ = std::move(displayName);
}

Task<void> FakeIdentityUser::reload() {
  co_await nextTurn();
  ++reloadCount_;
}

FakeIdentityProvider::FakeIdentityProvider(bool initialized) : initialized_(initialized) {}

Task<void> FakeIdentityProvider::initializeDefaultApp() {
  co_await nextTurn();
  // On a scripted error initialized_ keeps its value, and the error stays set for the next try.
  if (initializationError_) std::rethrow_exception(initializationError_);
  initialized_ = true;
}

void FakeIdentityProvider::setCurrentUser(IdentityUserPtr user) {
  // Stored before the signal, so slots that ask for the current user get the new one. The signal
  // comes even when the user is the same.
  currentUser_ = std::move(user);
  Q_EMIT authStateChanged(currentUser_);
}

void FakeIdentityProvider::addAccount(const QString& email, const QString& password,
                                      std::shared_ptr<FakeIdentityUser> user) {
  accounts_[email] = Account{password, std::move(user)};
}

void FakeIdentityProvider::scriptProviderSignIn(IdentityUserPtr user, std::exception_ptr error) {
  providerUser_ = std::move(user);
  providerError_ = std::move(error);
}

Task<IdentityUserPtr> FakeIdentityProvider::signInWithEmailAndPassword(QString email, QString password) {
  co_await nextTurn();
  // Looked up after the wait. Both failures below leave the current user as it was and emit
  // nothing.
  const auto account = accounts_.find(email);
  if (account == accounts_.end()) throw IdentityAuthError(QStringLiteral("user-not-found"), QStringLiteral("No such account"));
  if (account->second.password != password) {
    throw IdentityAuthError(QStringLiteral("wrong-password"), QStringLiteral("Wrong password"));
  }
  setCurrentUser(account->second.user);
  co_return currentUser_;
}

Task<IdentityUserPtr> FakeIdentityProvider::createUserWithEmailAndPassword(QString email, QString password) {
  co_await nextTurn();
  if (accounts_.contains(email)) {
    throw IdentityAuthError(QStringLiteral("email-already-in-use"), QStringLiteral("The account exists"));
  }
  // Numbered by the accounts present: with one account, the new user gets "uid-2".
  auto user = std::make_shared<FakeIdentityUser>(QStringLiteral("uid-%1").arg(accounts_.size() + 1), email);
  accounts_[email] = Account{password, user};
  setCurrentUser(user);
  co_return currentUser_;
}

Task<IdentityUserPtr> FakeIdentityProvider::signInWithProvider(IdentityProviderDescription provider) {
  // Recorded before the wait, so a sign-in that never finishes can still be seen.
  providerSignIns_.push_back(provider);
  co_await nextTurn();
  if (browserNeverAnswers_) {
    // Stays suspended until a cancel is requested, then fails; a scripted user or error is not
    // looked at in this case.
    co_await nextSignal(this, &IdentityProvider::providerSignInCancelRequested);
    throw std::runtime_error(provider.providerId.toStdString() + ": sign-in canceled by the user");
  }
  if (providerError_) std::rethrow_exception(providerError_);
  // Without a scripted user the result is null, and the current user stays signed in.
  if (providerUser_) setCurrentUser(providerUser_);
  co_return providerUser_;
}

Task<void> FakeIdentityProvider::signOut() {
  co_await nextTurn();
  // Counted before the signal, so slots of authStateChanged already see this sign-out.
  ++signOutCount_;
  setCurrentUser(nullptr);
}
