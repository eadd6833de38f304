/*
 * Checks where the refresh token and the cloud session token are kept when a real Secret Service
 * answers. The tests sign in through a provider and a cloud service, then look at the result from
 * outside: in the keyring, in the preferences database and in the raw bytes of its files. A
 * restart or a second program is played by building another provider or service over the same
 * storePath(), so what it knows must come from the keyring and the database. The keyring member
 * decides whether a provider made by makeProvider() uses a keyring, so it has to be set before
 * that call.
 */
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include "identity_stack.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "support/qt_printers.h"

namespace {

// The same key names the token in the database and in the keyring, so the tests can ask both
// places for it.
const QString kSessionTokenKey = QStringLiteral("ferrolyn_cloud_session_token_v1");
const QString kPassword = QStringLiteral("secret-123");

// The sign-in tokens with gnome-keyring answering on the session bus
// (run through tests/support/with-keyring).
class KeyringTest : public IdentityStackTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), so that what is built there can already use the keyring. A
    // failed ASSERT_NE leaves SetUp() at once, and gtest then skips the test body.
    keyring = Keyring::ifAnswering(storePath());
    ASSERT_NE(keyring, nullptr) << "no Secret Service on the session bus; run under tests/support/with-keyring";
    IdentityStackTest::SetUp();
  }

  // Builds a service with a PreferencesStore of its own, so two services made here share a session
  // only through the database file and the keyring. A null keyring leaves the session token in the
  // database.
  std::shared_ptr<FerrolynCloudApiService> cloudService(std::shared_ptr<IdentityProvider> identity,
                                                        std::shared_ptr<Keyring> withKeyring) {
    return std::make_shared<FerrolynCloudApiService>(std::make_shared<PreferencesStore>(storePath()),
                                                     std::move(identity), http,
                                                     environment.value(QStringLiteral("FERROLYN_API_BASE_URL")),
                                                     &DateTime::now, std::move(withKeyring));
  }

  std::optional<QString> stored(const QString& key) { return runSync(PreferencesStore(storePath()).getString(key)); }

  // nullopt has two meanings: there is no account record, or the record has no refresh token. A
  // test that needs the record to exist must check that separately.
  std::optional<QString> refreshTokenInRecord() {
    const std::optional<QString> record = stored(FirebaseIdentityProvider::kStoredUserKey);
    if (!record) return std::nullopt;
    return jsonText(parseJson(*record), "refreshToken");
  }

  // Every byte of the database and its journal: a secret that left the
  // database must not linger in free pages or old journal frames.
  QByteArray databaseBytes() {
    QByteArray bytes;
    // The empty suffix is the database file itself; the other two are SQLite's write-ahead log and
    // its shared index. A file that does not exist at the moment is skipped.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
      QFile file(storePath() + suffix);
      if (file.open(QIODevice::ReadOnly)) bytes += file.readAll();
    }
    return bytes;
  }

  // What another keyring client reads, by QtKeychain's own attributes.
  static QString lookUpWithSecretTool(const QString& entry) {
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("Ferrolyn"), QStringLiteral("user"), entry});
    // If the tool cannot start or finds no entry, the output is empty and the comparison with a
    // real token fails. The output needs no trimming, because secret-tool adds a newline only when
    // it writes to a terminal.
    tool.waitForFinished(10'000);
    return QString::fromUtf8(tool.readAllStandardOutput());
  }
};

TEST_F(KeyringTest, RefreshTokenLivesInTheKeyringAndWorksAfterARestart) {
  const IdentityUserPtr user = runSync(provider->createUserWithEmailAndPassword(uniqueEmail(), kPassword));
  const std::optional<QString> token = runSync(keyring->read(FirebaseIdentityProvider::kRefreshTokenSecret));
  // An empty token would equal the output of a failed secret-tool lookup, so it is ruled out
  // before the comparison.
  ASSERT_TRUE(token && !token->isEmpty());
  // The user attribute is the secret's name, a space and the path of the database. The path is
  // what separates the entries of two data folders.
  EXPECT_EQ(lookUpWithSecretTool(FirebaseIdentityProvider::kRefreshTokenSecret + u' ' + storePath()), *token)
      << "other keyring clients see the entry under its name and data folder";
  EXPECT_EQ(refreshTokenInRecord(), std::nullopt);
  EXPECT_TRUE(stored(FirebaseIdentityProvider::kStoredUserKey)->contains(user->uid()))
      << "the account stays in the database, so other programs see sign-in and sign-out";
  EXPECT_FALSE(databaseBytes().contains(token->toUtf8()));

  auto restarted = makeProvider();
  runSync(restarted->initializeDefaultApp());
  ASSERT_NE(restarted->currentUser(), nullptr);
  EXPECT_EQ(restarted->currentUser()->uid(), user->uid());
  // Passing true asks for a new ID token instead of a cached one, which only works if the refresh
  // token was found again.
  EXPECT_FALSE(runSync(restarted->currentUser()->getIdToken(true)).isEmpty()) << "the kept token renews the session";
}

TEST_F(KeyringTest, TokensKeptInTheDatabaseMoveToTheKeyring) {
  // A run without a keyring keeps both tokens in the database, as before.
  auto withoutKeyring = keyring;
  // The local variable holds on to the real keyring while the member is null. The member must be
  // put back before the next makeProvider(), or that provider would have no keyring either.
  keyring = nullptr;
  auto headless = makeProvider();
  runSync(headless->initializeDefaultApp());
  const IdentityUserPtr user = runSync(headless->createUserWithEmailAndPassword(uniqueEmail(), kPassword));
  auto headlessCloud = cloudService(headless, nullptr);
  const FerrolynCloudSession session = runSync(headlessCloud->authenticateWithFirebaseUser(user));
  const std::optional<QString> refreshToken = refreshTokenInRecord();
  ASSERT_TRUE(refreshToken && !refreshToken->isEmpty());
  ASSERT_EQ(stored(kSessionTokenKey), session.token);
  // Shows that the byte search does find a token that is there, which gives the EXPECT_FALSE
  // checks at the end their meaning.
  ASSERT_TRUE(databaseBytes().contains(refreshToken->toUtf8()));

  // The first start that finds a keyring moves them.
  keyring = withoutKeyring;
  auto next = makeProvider();
  runSync(next->initializeDefaultApp());
  ASSERT_NE(next->currentUser(), nullptr);
  EXPECT_EQ(next->currentUser()->uid(), user->uid());
  auto cloud = cloudService(next, keyring);
  const std::optional<FerrolynCloudSession> restored = runSync(cloud->storedSession());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->token, session.token);

  EXPECT_EQ(runSync(keyring->read(FirebaseIdentityProvider::kRefreshTokenSecret)), refreshToken);
  EXPECT_EQ(runSync(keyring->read(kSessionTokenKey)), session.token);
  EXPECT_EQ(refreshTokenInRecord(), std::nullopt);
  EXPECT_EQ(stored(kSessionTokenKey), std::nullopt);
  const QByteArray bytes = databaseBytes();
  EXPECT_FALSE(bytes.contains(refreshToken->toUtf8())) << "removed, not left in free space or the journal";
  EXPECT_FALSE(bytes.contains(session.token.toUtf8()));
}

TEST_F(KeyringTest, SessionTokenLivesInTheKeyringAndSignOutRemovesEverything) {
  const IdentityUserPtr user = runSync(provider->createUserWithEmailAndPassword(uniqueEmail(), kPassword));
  auto cloud = cloudService(provider, keyring);
  const FerrolynCloudSession session = runSync(cloud->authenticateWithFirebaseUser(user));
  EXPECT_EQ(runSync(keyring->read(kSessionTokenKey)), session.token);
  EXPECT_EQ(stored(kSessionTokenKey), std::nullopt);
  EXPECT_FALSE(databaseBytes().contains(session.token.toUtf8()));
  // A newly built service has no session in memory, so this token has to come from the keyring.
  const std::optional<FerrolynCloudSession> again = runSync(cloudService(provider, keyring)->storedSession());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, session.token);

  // Another program on the same data renews the session; after the
  // reload that a run does on such a change, this one sees the new token.
  const FerrolynCloudSession renewed =
      runSync(cloudService(provider, keyring)->authenticateWithFirebaseUser(user));
  // With equal tokens the check after reloadSignIn() would pass even if nothing had been reloaded.
  ASSERT_NE(renewed.token, session.token);
  runSync(cloud->reloadSignIn());
  EXPECT_EQ(runSync(cloud->storedSession())->token, renewed.token);

  runSync(cloud->clearSession());
  runSync(provider->signOut());
  EXPECT_EQ(runSync(keyring->read(kSessionTokenKey)), std::nullopt);
  EXPECT_EQ(runSync(keyring->read(FirebaseIdentityProvider::kRefreshTokenSecret)), std::nullopt);
  EXPECT_EQ(stored(FirebaseIdentityProvider::kStoredUserKey), std::nullopt);
  EXPECT_EQ(stored(kSessionTokenKey), std::nullopt);
  auto restarted = makeProvider();
  runSync(restarted->initializeDefaultApp());
  EXPECT_EQ(restarted->currentUser(), nullptr);
}

TEST_F(KeyringTest, TwoDataFoldersKeepTokensApart) {
  runSync(provider->createUserWithEmailAndPassword(uniqueEmail(), kPassword));
  const auto mine = runSync(keyring->read(FirebaseIdentityProvider::kRefreshTokenSecret));
  ASSERT_TRUE(mine);
  // Only the path differs: both objects talk to the same Secret Service and use the same secret
  // name. The read must find nothing, and the write below must leave the first folder's token as
  // it was.
  Keyring other(folder.file(QStringLiteral("other/preferences.sqlite")));
  EXPECT_EQ(runSync(other.read(FirebaseIdentityProvider::kRefreshTokenSecret)), std::nullopt);
  ASSERT_TRUE(runSync(other.write(FirebaseIdentityProvider::kRefreshTokenSecret, QStringLiteral("other-token"))));
  EXPECT_EQ(runSync(keyring->read(FirebaseIdentityProvider::kRefreshTokenSecret)), mine);
  // The entry lives in the keyring service and not in the test's folder, so it has to be removed
  // explicitly.
  runSync(other.remove(FirebaseIdentityProvider::kRefreshTokenSecret));
}

}  // namespace
