/*
 * Tests the identity provider directly against the Auth emulator, with a fake OAuth server and a
 * fake browser in place of the real sign-in pages. Each test starts with an initialised provider
 * over an empty preferences file; further providers made over the same file show what a new
 * program run would find. Failures are compared through two helpers that run a task and turn its
 * exception into a code or a text. Settings such as the environment and the time limit must be
 * changed before makeProvider(), which copies them.
 */
#include <QFile>
#include <QTcpServer>

#include <sys/stat.h>

#include "identity_stack.h"
#include "platform/identity/desktop_google_sign_in_client.h"
#include "platform/identity/identity_error_codes.h"

namespace {

// A JWT is three base64url parts joined by dots, header.payload.signature, and the claims are in
// the one at index 1. The signature is not checked, so this suits tests that just read what a
// token says.
Json claimsOf(const QString& jwt) {
  const QStringList parts = jwt.split(u'.');
  return parseJson(QByteArray::fromBase64(parts.value(1).toLatin1(), QByteArray::Base64UrlEncoding).toStdString());
}

// The code of the identity error `task` ends with, or "none".
template <typename T>
QString failureCode(Task<T> task) {
  // Other kinds of exception are not caught here and fail the test, so an unexpected error cannot
  // pass for a code.
  try {
    runSync(std::move(task));
  } catch (const IdentityAuthError& error) {
    return error.code();
  }
  return QStringLiteral("none");
}

// Gives the message instead of the code and accepts any standard exception. As above, "none"
// stands for a task that succeeded, so a comparison with an expected text then fails visibly.
template <typename T>
QString failureText(Task<T> task) {
  try {
    runSync(std::move(task));
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("none");
}

using FirebaseIdentityProviderTest = IdentityStackTest;

TEST_F(FirebaseIdentityProviderTest, SignUpAndSignInWithPassword) {
  const QString email = uniqueEmail();
  std::vector<IdentityUserPtr> events;
  // Records every change in order. Three are expected further down: the new user, null for the
  // sign-out, and the user of the second sign-in.
  QObject::connect(provider.get(), &IdentityProvider::authStateChanged, [&](IdentityUserPtr u) { events.push_back(u); });

  const IdentityUserPtr created = runSync(provider->createUserWithEmailAndPassword(email, QStringLiteral("secret-123")));
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(created->uid().isEmpty());
  EXPECT_EQ(created->email(), email);
  EXPECT_FALSE(created->emailVerified());
  EXPECT_EQ(created->displayName(), std::nullopt);
  // Compares pointers: the provider must hand out the very object that the call returned, not an
  // equal copy.
  EXPECT_EQ(provider->currentUser(), created);

  runSync(provider->signOut());
  EXPECT_EQ(provider->currentUser(), nullptr);

  const IdentityUserPtr signedIn = runSync(provider->signInWithEmailAndPassword(email, QStringLiteral("secret-123")));
  EXPECT_EQ(signedIn->uid(), created->uid());
  EXPECT_EQ(claimsOf(runSync(signedIn->getIdToken(false)))["user_id"], created->uid().toStdString());

  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], created);
  EXPECT_EQ(events[1], nullptr);
  EXPECT_EQ(events[2], signedIn);
}

TEST_F(FirebaseIdentityProviderTest, PasswordFailuresCarryOurCodes) {
  const QString email = uniqueEmail();
  runSync(provider->createUserWithEmailAndPassword(email, QStringLiteral("secret-123")));
  runSync(provider->signOut());

  EXPECT_EQ(failureCode(provider->signInWithEmailAndPassword(email, QStringLiteral("wrong-one"))),
            QStringLiteral("wrong-password"));
  EXPECT_EQ(failureCode(provider->signInWithEmailAndPassword(uniqueEmail(), QStringLiteral("secret-123"))),
            QStringLiteral("user-not-found"));
  EXPECT_EQ(failureCode(provider->createUserWithEmailAndPassword(email, QStringLiteral("another-123"))),
            QStringLiteral("email-already-in-use"));
  // Firebase asks for at least six characters, and this password has five.
  EXPECT_EQ(failureCode(provider->createUserWithEmailAndPassword(uniqueEmail(), QStringLiteral("12345"))),
            QStringLiteral("weak-password"));
  EXPECT_EQ(failureCode(provider->createUserWithEmailAndPassword(QStringLiteral("not-an-address"), QStringLiteral("secret-123"))),
            QStringLiteral("invalid-email"));

  const QString text = failureText(provider->signInWithEmailAndPassword(email, QStringLiteral("wrong-one")));
  EXPECT_FALSE(text.contains(QStringLiteral("wrong-one"))) << "a password must never reach an error text";
  // None of the failed attempts above may leave a user signed in.
  EXPECT_EQ(provider->currentUser(), nullptr);
}

TEST_F(FirebaseIdentityProviderTest, UnreachableServiceIsANetworkFailure) {
  QProcessEnvironment offline = environment;
  QTcpServer closed;
  // Port 0 lets the system choose a free port. Closing the server again leaves a port number on
  // which nothing listens, so the connection is refused at once and no timeout is needed.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  offline.insert(QStringLiteral("FIREBASE_AUTH_EMULATOR_HOST"), QStringLiteral("127.0.0.1:%1").arg(closed.serverPort()));
  closed.close();
  // makeProvider() reads the fixture's environment, so the change has to come before it; the
  // provider from SetUp() keeps the working address.
  environment = offline;
  auto unreachable = makeProvider();
  runSync(unreachable->initializeDefaultApp());
  EXPECT_EQ(failureCode(unreachable->signInWithEmailAndPassword(uniqueEmail(), QStringLiteral("x"))),
            QStringLiteral("network-request-failed"));
}

TEST_F(FirebaseIdentityProviderTest, DisplayNameIsSetAndReloaded) {
  const IdentityUserPtr user = runSync(provider->createUserWithEmailAndPassword(uniqueEmail(), QStringLiteral("secret-123")));
  runSync(user->updateDisplayName(QStringLiteral("Anna Berg")));
  EXPECT_EQ(user->displayName(), QStringLiteral("Anna Berg"));

  // Changes the account behind the provider's back. The user object is a snapshot and must still
  // show the old state until reload() fetches the new one.
  adminUpdate(user->uid(), Json{{"emailVerified", true}, {"displayName", "Anna B."}});
  EXPECT_FALSE(user->emailVerified());
  runSync(user->reload());
  EXPECT_TRUE(user->emailVerified());
  EXPECT_EQ(user->displayName(), QStringLiteral("Anna B."));

  // A new program run sees the reloaded profile.
  auto next = makeProvider();
  runSync(next->initializeDefaultApp());
  ASSERT_NE(next->currentUser(), nullptr);
  EXPECT_EQ(next->currentUser()->displayName(), QStringLiteral("Anna B."));
  EXPECT_TRUE(next->currentUser()->emailVerified());
}

TEST_F(FirebaseIdentityProviderTest, IdTokenIsCachedUntilShortlyBeforeExpiryAndRefreshed) {
  const IdentityUserPtr user = runSync(provider->createUserWithEmailAndPassword(uniqueEmail(), QStringLiteral("secret-123")));
  const QString first = runSync(user->getIdToken(false));
  // true asks for a new token although the cached one is still valid, and the new one takes its
  // place in the cache, as the check below shows.
  const QString refreshed = runSync(user->getIdToken(true));
  EXPECT_EQ(claimsOf(refreshed)["user_id"], user->uid().toStdString());
  EXPECT_EQ(claimsOf(refreshed)["email"], user->email()->toStdString());

  // A disabled account shows whether the service was asked.
  adminUpdate(user->uid(), Json{{"disableUser", true}});
  EXPECT_EQ(runSync(user->getIdToken(false)), refreshed) << "a fresh token is served from the cache";
  // 56 minutes are 3,360,000,000 microseconds, more than a 32-bit int can hold, hence the LL. The
  // provider's clock reads clockShift at each call, so the provider from SetUp() jumps ahead as
  // well. The token has about four minutes left, which must already count as too little, so the
  // service is asked and refuses the disabled account.
  clockShift = 56LL * 60 * 1'000'000;  // 4 minutes before the hour runs out
  EXPECT_EQ(failureCode(user->getIdToken(false)), QStringLiteral("user-disabled"));
  EXPECT_FALSE(first.isEmpty());

  // A refused refresh token ends the session everywhere.
  EXPECT_EQ(provider->currentUser(), nullptr);
  // The stored user must be gone too, or the next run would restore a session that the service has
  // refused.
  auto next = makeProvider();
  runSync(next->initializeDefaultApp());
  EXPECT_EQ(next->currentUser(), nullptr);
}

TEST_F(FirebaseIdentityProviderTest, SignedInUserIsRestoredInANewRunUntilSignOut) {
  const QString email = uniqueEmail();
  const IdentityUserPtr user = runSync(provider->createUserWithEmailAndPassword(email, QStringLiteral("secret-123")));
  runSync(user->updateDisplayName(QStringLiteral("Restored Name")));

  auto next = makeProvider();
  // Building a provider restores nothing; the stored user appears with initializeDefaultApp().
  EXPECT_FALSE(next->hasInitializedApps());
  EXPECT_EQ(next->currentUser(), nullptr);
  runSync(next->initializeDefaultApp());
  EXPECT_TRUE(next->hasInitializedApps());
  const IdentityUserPtr restored = next->currentUser();
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->uid(), user->uid());
  EXPECT_EQ(restored->email(), email);
  EXPECT_EQ(restored->displayName(), QStringLiteral("Restored Name"));
  // The file holds no ID token, so the new run has to obtain one with the refresh token it read
  // back.
  EXPECT_EQ(claimsOf(runSync(restored->getIdToken(false)))["user_id"], user->uid().toStdString())
      << "the stored refresh token must work";

  // Kept in the owner-only preferences file, without the ID token.
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(storePath()).constData(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: 0600 is reading and writing for
  // the owner and nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  const auto stored = runSync(PreferencesStore(storePath()).getString(FirebaseIdentityProvider::kStoredUserKey));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->contains(runSync(restored->getIdToken(false))));

  runSync(next->signOut());
  EXPECT_EQ(next->currentUser(), nullptr);
  // A third provider reads the file afresh, which shows that signing out removed the stored user
  // and did not merely clear the one in memory.
  auto afterSignOut = makeProvider();
  runSync(afterSignOut->initializeDefaultApp());
  EXPECT_EQ(afterSignOut->currentUser(), nullptr);
}

TEST_F(FirebaseIdentityProviderTest, GoogleSignInThroughTheBrowserAndRevocationOnDisconnect) {
  oauth.setAccount({"google-subject-" + QUuid::createUuid().toString(QUuid::Id128).toStdString(),
                    uniqueEmail().toStdString(), "Gina Google"});
  const IdentityUserPtr user =
      runSync(provider->signInWithProvider({kGoogleProviderId, {QStringLiteral("email")}}));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->displayName(), QStringLiteral("Gina Google"));
  EXPECT_EQ(claimsOf(runSync(user->getIdToken(false)))["firebase"]["sign_in_provider"], "google.com");
  ASSERT_EQ(browser->openedPages.size(), 1u);
  // The query differs with each sign-in, so the address is compared without it.
  EXPECT_EQ(browser->openedPages[0].toString(QUrl::RemoveQuery), oauth.authorizationUrl());
  ASSERT_EQ(browser->loopbackVisits.size(), 1u);
  EXPECT_TRUE(browser->loopbackVisits[0].page.contains(QStringLiteral("Anmeldung abgeschlossen")));
  EXPECT_TRUE(grant->isHeld());

  // The loopback port took its one request and is closed.
  EXPECT_EQ(runSync(browser->visit(browser->lastRedirect)).status, 0);

  // This client shares the grant object with the provider, which is how it can revoke a token that
  // it did not obtain itself.
  DesktopGoogleSignInClient googleClient(http, grant, environment);
  runSync(googleClient.initialize());
  // Copied before disconnecting, so that the revoked token can be compared with the one that was
  // live.
  const auto live = oauth.liveAccessTokens();
  ASSERT_EQ(live.size(), 1u);
  runSync(googleClient.disconnect());
  EXPECT_EQ(oauth.revokedTokens(), std::vector<std::string>(live.begin(), live.end()));
  EXPECT_FALSE(grant->isHeld());
  runSync(googleClient.disconnect());  // nothing held: nothing to do
  EXPECT_EQ(oauth.revokedTokens().size(), 1u);
}

TEST_F(FirebaseIdentityProviderTest, AppleSignInWithAFormPost) {
  oauth.setAccount({"apple-subject-" + QUuid::createUuid().toString(QUuid::Id128).toStdString(),
                    uniqueEmail().toStdString(), "Abe Apple"});
  const IdentityUserPtr user = runSync(
      provider->signInWithProvider({kAppleProviderId, {QStringLiteral("email"), QStringLiteral("name")}}));
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(claimsOf(runSync(user->getIdToken(false)))["firebase"]["sign_in_provider"], "apple.com");
  // The grant is what a later disconnect would revoke at Google, so an Apple sign-in must leave it
  // empty.
  EXPECT_FALSE(grant->isHeld()) << "only a Google sign-in leaves a Google grant";
}

TEST_F(FirebaseIdentityProviderTest, ForgedStateClosedPageAndDenial) {
  // The browser first calls the loopback address with a false state and then with the right one.
  // The false call must get a 400 without ending the wait, so that the genuine one still completes
  // the sign-in with a 200.
  browser->forgeStateFirst = true;
  ASSERT_NE(runSync(provider->signInWithProvider({kGoogleProviderId, {QStringLiteral("email")}})), nullptr);
  ASSERT_EQ(browser->loopbackVisits.size(), 2u);
  EXPECT_EQ(browser->loopbackVisits[0].status, 400);
  EXPECT_EQ(browser->loopbackVisits[1].status, 200);
  // Removes the stored user, so that the provider made next starts without one and the last check
  // can tell whether a failed attempt signed somebody in.
  runSync(provider->signOut());

  // The limit is copied when a provider is made, hence the second provider: 300 ms instead of 60
  // seconds for a page that is closed.
  browserTimeLimit = std::chrono::milliseconds(300);
  auto impatient = makeProvider();
  runSync(impatient->initializeDefaultApp());
  oauth.setUserAction(FakeOAuthServer::UserAction::Close);
  const QString closed = failureText(impatient->signInWithProvider({kGoogleProviderId, {QStringLiteral("email")}}));
  EXPECT_TRUE(closed.contains(QStringLiteral("canceled"))) << closed.toStdString();
  // The text starts with the provider's identifier, so it tells which sign-in was cancelled.
  EXPECT_TRUE(closed.startsWith(QStringLiteral("google.com"))) << closed.toStdString();

  // A refusal on the provider's page must read as a cancellation too, just like a closed page.
  oauth.setUserAction(FakeOAuthServer::UserAction::Deny);
  const QString denied = failureText(impatient->signInWithProvider({kAppleProviderId, {QStringLiteral("email")}}));
  EXPECT_TRUE(denied.contains(QStringLiteral("canceled"))) << denied.toStdString();
  EXPECT_EQ(impatient->currentUser(), nullptr);
}

}  // namespace
