/*
 * Exercises the sign-in service as a program uses it, from registration and sign-in through the
 * stored service session to sign-out and restart. The fixture builds the provider, the cloud
 * client and the service in the order they depend on each other, and startProgram() replaces them
 * over the same preferences file to act as a new run. Tests change the inherited environment or
 * time limit first and then call startProgram(), because the objects take these settings when they
 * are built.
 */
#include "identity_stack.h"
#include "platform/identity/desktop_google_sign_in_client.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_cloud_api_service.h"

namespace {

// The sign-in service with the real identity provider, Google client and
// service client against the Auth emulator and ferrolyn-server.
class FerrolynAuthServiceStackTest : public IdentityStackTest {
 protected:
  void SetUp() override {
    IdentityStackTest::SetUp();
    // GTEST_SKIP and GTEST_FAIL in the base class return from its SetUp() alone, so without this
    // check the service would be started against a stack that is not there.
    if (IsSkipped() || HasFatalFailure()) return;
    startProgram();
  }

  void TearDown() override { retire(); }

  // A sign-in event's silent session exchange may still be running; what it
  // uses stays alive until the process ends.
  void retire() {
    // The list is static and so outlives each test's fixture. As shared_ptr<void> it can hold
    // objects of different types and still destroy each one correctly.
    static std::vector<std::shared_ptr<void>> retired;
    // The move leaves `service` null. After a skipped test it was null already, and the entry is
    // then simply empty.
    retired.push_back(std::shared_ptr<FerrolynAuthService>(std::move(service)));
    retired.push_back(cloud);
    retired.push_back(provider);
    retired.push_back(http);
  }

  // What a program run builds: provider, clients and service over the store.
  void startProgram() {
    // On the first call there is no service yet. Later calls must put the old objects away before
    // the assignments below drop them.
    if (service) retire();
    // Unlike the base SetUp(), nothing here calls initializeDefaultApp() on the new provider; that
    // is left to service->initialize().
    provider = makeProvider();
    cloud = std::make_shared<FerrolynCloudApiService>(std::make_shared<PreferencesStore>(storePath()), provider, http,
                                                      environment.value(QStringLiteral("FERROLYN_API_BASE_URL")));
    service = std::make_unique<FerrolynAuthService>(provider,
                                                    std::make_shared<DesktopGoogleSignInClient>(http, grant, environment),
                                                    cloud);
    runSync(service->initialize());
  }

  // Checks that the stored session belongs to the user who is signed in now, not to an earlier
  // one. The ASSERTs guard the dereferences below them, but they leave this helper alone and the
  // calling test goes on.
  void expectSessionForCurrentUser() {
    ASSERT_NE(service->currentUser(), nullptr);
    const auto session = runSync(cloud->storedSession());
    ASSERT_TRUE(session) << "no service session stored";
    EXPECT_FALSE(session->token.isEmpty());
    EXPECT_EQ(session->firebaseUid, service->currentUser()->uid());
  }

  // Signing out has to clear both sides: the identity in the service and the session in the
  // preferences file.
  void expectSignedOut() {
    EXPECT_FALSE(service->isAuthenticated());
    EXPECT_EQ(runSync(cloud->storedSession()), std::nullopt);
    EXPECT_EQ(service->infoMessage(), QStringLiteral("Du wurdest abgemeldet."));
  }

  // Both are replaced by startProgram(), so a pointer or reference taken from them before a
  // restart belongs to the previous run.
  std::shared_ptr<FerrolynCloudApiService> cloud;
  std::unique_ptr<FerrolynAuthService> service;
};

TEST_F(FerrolynAuthServiceStackTest, EmailAccountRegisterSignOutSignInAndRestart) {
  EXPECT_TRUE(service->isInitialized());
  EXPECT_TRUE(service->isFirebaseReady());
  EXPECT_FALSE(service->isAuthenticated());
  const QString email = uniqueEmail();

  // The padded name and the upper-case address test the clean-up of input: the label below must
  // come back without the spaces, and the later sign-in uses the address in lower case.
  ASSERT_TRUE(runSync(service->registerWithEmailPassword(QStringLiteral(" Rita Register "), email.toUpper(),
                                                         QStringLiteral("register-123"))))
      << service->errorMessage().value_or(QString()).toStdString();
  EXPECT_EQ(service->infoMessage(),
            QStringLiteral("Dein Ferrolyn Konto wurde erstellt. Wir haben dir eine Bestätigungs-E-Mail gesendet."));
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  EXPECT_EQ(service->accountLabel(), QStringLiteral("Rita Register"));
  expectSessionForCurrentUser();
  const QString uid = service->currentUser()->uid();

  runSync(service->signOut());
  expectSignedOut();

  EXPECT_FALSE(runSync(service->signInWithEmailPassword(email, QStringLiteral("wrong-password"))));
  EXPECT_EQ(service->errorMessage(), QStringLiteral("E-Mail oder Passwort ist falsch."));
  EXPECT_FALSE(runSync(service->registerWithEmailPassword({}, email, QStringLiteral("another-123"))));
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Diese E-Mail-Adresse ist bereits registriert. Bitte einloggen oder Passwort zurücksetzen."));

  // The account was made with "register-123", so this succeeds only if the spaces around the
  // password are dropped.
  ASSERT_TRUE(runSync(service->signInWithEmailPassword(email, QStringLiteral(" register-123 "))));
  EXPECT_EQ(service->infoMessage(), QStringLiteral("Du bist eingeloggt."));
  EXPECT_EQ(service->currentUser()->uid(), uid);
  expectSessionForCurrentUser();

  // A new program run restores the user and exchanges a session silently.
  runSync(cloud->clearSession());
  startProgram();
  ASSERT_TRUE(service->isAuthenticated());
  EXPECT_EQ(service->currentUser()->uid(), uid);
  EXPECT_EQ(service->errorMessage(), std::nullopt);
  expectSessionForCurrentUser();

  runSync(service->signOut());
  expectSignedOut();
  // A restart after signing out must find no user to restore, which shows that the stored user was
  // removed along with the session.
  startProgram();
  EXPECT_FALSE(service->isAuthenticated());
}

TEST_F(FerrolynAuthServiceStackTest, PasswordResetIsAcceptedForAnyAddress) {
  // The address was made up a moment ago and has no account, yet the call succeeds and the text
  // leaves open whether one exists.
  EXPECT_TRUE(runSync(service->sendPasswordResetForEmail(uniqueEmail())))
      << service->errorMessage().value_or(QString()).toStdString();
  EXPECT_EQ(service->infoMessage(),
            QStringLiteral("Wenn die Adresse bei Ferrolyn registriert ist, wurde eine Passwort-E-Mail versendet."));
  EXPECT_FALSE(service->isAuthenticated());
}

TEST_F(FerrolynAuthServiceStackTest, GoogleAndAppleSignInExchangeASessionAndGoogleIsRevokedAtSignOut) {
  // A random subject and address give a new account on every run, so nothing left in the emulator
  // by earlier runs can match.
  oauth.setAccount({"google-" + QUuid::createUuid().toString(QUuid::Id128).toStdString(), uniqueEmail().toStdString(),
                    "Gina Google"});
  ASSERT_TRUE(runSync(service->signInWithGoogle())) << service->errorMessage().value_or(QString()).toStdString();
  EXPECT_EQ(service->infoMessage(), QStringLiteral("Du bist mit Google eingeloggt."));
  EXPECT_EQ(service->accountLabel(), QStringLiteral("Gina Google"));
  expectSessionForCurrentUser();
  // Taken before signing out, to be compared with the list of revoked tokens afterwards: exactly
  // this token must be on it.
  const auto granted = oauth.liveAccessTokens();
  ASSERT_EQ(granted.size(), 1u);

  runSync(service->signOut());
  expectSignedOut();
  EXPECT_TRUE(service->isGoogleSignInInitialized());
  EXPECT_EQ(oauth.revokedTokens(), std::vector<std::string>(granted.begin(), granted.end()));

  oauth.setAccount({"apple-" + QUuid::createUuid().toString(QUuid::Id128).toStdString(), uniqueEmail().toStdString(),
                    "Abe Apple"});
  ASSERT_TRUE(runSync(service->signInWithApple())) << service->errorMessage().value_or(QString()).toStdString();
  EXPECT_EQ(service->infoMessage(), QStringLiteral("Du bist mit Apple eingeloggt."));
  expectSessionForCurrentUser();
}

TEST_F(FerrolynAuthServiceStackTest, ClosingTheProviderPageCancelsTheSignIn) {
  // The provider built in SetUp() already carries the default limit of 60 seconds; the restart
  // below makes one with 300 ms.
  browserTimeLimit = std::chrono::milliseconds(300);
  startProgram();
  oauth.setUserAction(FakeOAuthServer::UserAction::Close);
  EXPECT_FALSE(runSync(service->signInWithGoogle()));
  EXPECT_EQ(service->errorMessage(), QStringLiteral("Die Anmeldung wurde abgebrochen."));
  EXPECT_FALSE(service->isAuthenticated());
  // A cancelled attempt must also release the busy state.
  EXPECT_FALSE(service->isBusy());
}

TEST_F(FerrolynAuthServiceStackTest, WithoutConfigurationTheServiceStartsAndShowsTheConfigurationText) {
  // The folder is new and holds no such file. The restart passes the changed environment to the
  // provider and to the Google client alike.
  environment.insert(QStringLiteral("FERROLYN_GOOGLE_SERVICE_INFO"), folder.file(QStringLiteral("missing.plist")));
  startProgram();
  EXPECT_TRUE(service->isInitialized());
  EXPECT_FALSE(service->isFirebaseReady());
  EXPECT_EQ(service->errorMessage(),
            QStringLiteral("Firebase ist für die Desktop-App noch nicht konfiguriert. Kopiere die passende "
                           "GoogleService-Info.plist nach macos/Runner und prüfe Google/Apple in Firebase."));
}

}  // namespace
