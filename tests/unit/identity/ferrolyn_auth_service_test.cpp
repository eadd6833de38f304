/*
 * Drives FerrolynAuthService from start-up through sign-in, registration, password reset and
 * sign-out, with a scripted identity provider and Google client at its sides and a local HTTP
 * server answering the cloud calls. A test first scripts the doubles, then runs an operation, and
 * finally compares the service's state and messages with the recorded calls, the server's requests
 * and the token in the preferences store. Operations are coroutines: runSync drives one to its
 * end, while spawn with runUntil leaves one pending so that the test can act in between. Most
 * state hangs on initialize, which takes over a restored user and subscribes to sign-in events, so
 * what is scripted for it must be set before it runs.
 */
#include <QEventLoop>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"
#include "support/qt_printers.h"
#include "unit/identity/scripted_identity.h"

namespace {

// Expected in full wherever start-up fails for lack of configuration, and also when Google sign-in
// finds no app.
const QString kNotConfigured = QStringLiteral(
    "Firebase ist für die Desktop-App noch nicht konfiguriert. Kopiere die passende GoogleService-Info.plist nach "
    "macos/Runner und prüfe Google/Apple in Firebase.");
const QString kInvalidEmail = QStringLiteral("Bitte gib eine gültige E-Mail-Adresse ein.");
const QString kEmptyPassword = QStringLiteral("Bitte gib dein Passwort ein.");
const QString kShortPassword = QStringLiteral("Dein Passwort muss mindestens 8 Zeichen lang sein.");
const std::string kSessionPath = "/api/auth/firebase-session";
const std::string kVerificationPath = "/api/auth/email/verification";
const std::string kResetPath = "/api/auth/email/password-reset";
// Tests read this key straight from the store, and one plants an old token under it, so it must
// match the key the cloud service writes.
const QString kSessionTokenKey = QStringLiteral("ferrolyn_cloud_session_token_v1");

// The default answer of the fixture. Its token, session-1, is what storedSessionToken returns
// after a successful exchange.
ScriptedAnswer sessionGranted() {
  return ScriptedAnswer::json(200, Json{{"ok", true}, {"token", "session-1"}, {"userId", "user-1"}});
}

// The status is free because a refusal need not be an HTTP error: some tests send 200, where only
// `ok: false` in the body says no.
ScriptedAnswer refused(int status, const char* message) {
  return ScriptedAnswer::json(status, Json{{"ok", false}, {"message", message}});
}

// The default address matters for registration: an unverified account with an address leads to a
// confirmation mail request. Pass std::nullopt as the e-mail for an account without one.
std::shared_ptr<ScriptedIdentityUser> user(const char* uid, std::optional<QString> email = QStringLiteral("anna@example.de"),
                                       std::optional<QString> name = std::nullopt) {
  return std::make_shared<ScriptedIdentityUser>(QString::fromLatin1(uid), std::move(email), std::move(name));
}

// Takes the task by value so that the coroutine frame owns it while it is suspended. `result`
// stays empty until the operation ends, which lets has_value() serve as the end condition of
// runUntil; the pointed-to variable must outlive the operation.
Task<void> keepResult(Task<bool> operation, std::optional<bool>* result) { *result = co_await std::move(operation); }
// The counterpart for operations without a result: the flag flips only after the awaited task has
// completed.
Task<void> keepDone(Task<void> operation, bool* done) {
  co_await std::move(operation);
  *done = true;
}

class FerrolynAuthServiceTest : public ::testing::Test {
 protected:
  FerrolynAuthServiceTest() {
    // Lets exchanges succeed unless a test says otherwise. A later call of always for the same
    // path takes the place of this answer.
    always(kSessionPath, sessionGranted());
    QObject::connect(&service, &Observable::changed, [this] { ++notifications; });
  }

  // Lets the event loop run until `done` holds (spawned listeners, held operations).
  static void runUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
  }
  // Answers every later POST to `path` with `answer`.
  void always(const std::string& path, ScriptedAnswer answer) {
    // The answer is captured by value, so the handler can repeat it for each request after the
    // caller's argument is gone.
    server.handle("POST", path, [answer](const RecordedRequest&) { return answer; });
  }
  // Counts the exchanges recorded so far, refused ones included, since a request is recorded
  // whatever the answer is.
  std::size_t exchanges() const { return server.requestsTo("POST", kSessionPath).size(); }
  // Puts the service into its normal running state. With `apps` set, initialize finds an existing
  // app and doesn't create one; `current` must be set beforehand because initialize reads the
  // restored user from it. A null user gives a ready but signed-out service. When this returns,
  // the exchange for a restored user has already been made.
  void initializeSignedIn(IdentityUserPtr restored) {
    identity->apps = true;
    identity->current = std::move(restored);
    runSync(service.initialize());
  }
  // Goes past the services to the stored value, so a test sees what would survive a restart. An
  // absent token is std::nullopt.
  std::optional<QString> storedSessionToken() { return runSync(store->getString(kSessionTokenKey)); }

  // The order of these members counts. They are built from top to bottom, so the store finds its
  // folder and the cloud service finds the store, the identity provider and the server's address.
  // They are destroyed in reverse, which removes the service first and the folder last.
  TempFolder folder;
  FakeHttpServer server;
  std::shared_ptr<PreferencesStore> store =
      std::make_shared<PreferencesStore>(folder.file(QStringLiteral("preferences.sqlite")));
  std::shared_ptr<ScriptedIdentityProvider> identity = std::make_shared<ScriptedIdentityProvider>();
  std::shared_ptr<RecordingGoogleSignInClient> google = std::make_shared<RecordingGoogleSignInClient>();
  // Gets the same identity provider as the auth service, so signing in and exchanging the session
  // work on one scripted state. The requests travel through a real HttpClient to the fake server.
  std::shared_ptr<FerrolynCloudApiService> cloud =
      std::make_shared<FerrolynCloudApiService>(store, identity, std::make_shared<HttpClient>(), server.baseUrl());
  FerrolynAuthService service{identity, google, cloud};
  // Counts the changed signals. Tests mostly compare it with an earlier reading, because
  // initialize raises it too.
  int notifications = 0;
};

// ---- start-up and state ----

TEST_F(FerrolynAuthServiceTest, StartsEmpty) {
  // Constructing the service starts nothing: readiness and messages stay unset until initialize or
  // an operation runs.
  EXPECT_FALSE(service.isInitialized());
  EXPECT_FALSE(service.isFirebaseReady());
  EXPECT_FALSE(service.isGoogleSignInInitialized());
  EXPECT_FALSE(service.isBusy());
  EXPECT_FALSE(service.isAuthenticated());
  EXPECT_EQ(service.currentUser(), nullptr);
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  EXPECT_EQ(service.infoMessage(), std::nullopt);
  EXPECT_EQ(service.accountLabel(), QStringLiteral("Nicht angemeldet"));
}

// A failed start still counts as initialised. That is why the second initialize returns without
// another attempt, another signal or another entry in the call log; a new attempt is left to the
// sign-in operations.
TEST_F(FerrolynAuthServiceTest, WithoutConfigurationInitializeEndsWithTheConfigurationTextAndOnce) {
  identity->configured = false;
  runSync(service.initialize());
  EXPECT_TRUE(service.isInitialized());
  EXPECT_FALSE(service.isFirebaseReady());
  EXPECT_EQ(service.errorMessage(), kNotConfigured);
  // Reads the value by name through Qt's property system as well, so the getter and the property
  // can't drift apart.
  EXPECT_EQ(service.property("errorMessage").toString(), kNotConfigured);
  EXPECT_EQ(notifications, 1);

  runSync(service.initialize());
  EXPECT_EQ(notifications, 1) << "a second initialize must change nothing";
  EXPECT_EQ(identity->calls, QStringList{QStringLiteral("initializeDefaultApp")});
  EXPECT_EQ(exchanges(), 0u);
}

// The refusal has to be in place before initializeSignedIn, because the exchange happens inside
// initialize. The user stays signed in although the cloud said no.
TEST_F(FerrolynAuthServiceTest, RestoredUserGetsASilentSessionExchange) {
  always(kSessionPath, refused(503, "Cloud nicht erreichbar."));
  initializeSignedIn(user("restored"));
  EXPECT_TRUE(service.isAuthenticated());
  EXPECT_EQ(service.currentUser()->uid(), QStringLiteral("restored"));
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(service.errorMessage(), std::nullopt) << "a failed silent exchange shows nothing";
  EXPECT_TRUE(identity->calls.isEmpty()) << "an initialised app is not initialised again";
}

// The service must already be initialised, since that is when it subscribes. The checks right
// after the wait hold only if the signal comes after the exchange has finished and the token is
// stored.
TEST_F(FerrolynAuthServiceTest, FollowsSignInStateEvents) {
  initializeSignedIn(nullptr);
  const int before = notifications;
  identity->signIn(user("event-user"));
  runUntil([&] { return notifications > before; });
  EXPECT_EQ(service.currentUser()->uid(), QStringLiteral("event-user"));
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(storedSessionToken(), QStringLiteral("session-1"));

  identity->signIn(nullptr);
  // The sign-in event has already brought the count to before + 1, so only a further signal ends
  // this wait. Losing the user triggers no exchange, hence the count of 1 below.
  runUntil([&] { return notifications > before + 1; });
  EXPECT_FALSE(service.isAuthenticated());
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(FerrolynAuthServiceTest, AccountLabel) {
  struct Case {
    std::optional<QString> name;
    std::optional<QString> email;
    const char* label;
  };
  const Case cases[] = {
      {QStringLiteral("  Anna Berg  "), QStringLiteral("anna@example.de"), "Anna Berg"},
      {QStringLiteral("   "), QStringLiteral("  anna@example.de "), "anna@example.de"},
      {std::nullopt, QStringLiteral("anna@example.de"), "anna@example.de"},
      {QString(), QStringLiteral(" "), "Registriertes Ferrolyn Konto"},
      {std::nullopt, std::nullopt, "Registriertes Ferrolyn Konto"},
  };
  for (const Case& c : cases) {
    // Each row needs its own service because initialize takes the restored user only the first
    // time. The doubles are shared, so `current` is replaced before each start.
    FerrolynAuthService own{identity, google, cloud};
    identity->apps = true;
    identity->current = std::make_shared<ScriptedIdentityUser>(QStringLiteral("u"), c.email, c.name);
    runSync(own.initialize());
    EXPECT_EQ(own.accountLabel(), QString::fromUtf8(c.label));
    EXPECT_EQ(own.property("accountLabel").toString(), QString::fromUtf8(c.label));
  }
}

// ---- e-mail and password ----

TEST_F(FerrolynAuthServiceTest, ValidationComesFirstAndInOrder) {
  identity->configured = false;  // validation messages win over the configuration
  struct Case {
    const char* operation;
    const char* email;
    const char* password;
    QString message;
  };
  // Rows with two faults fix the order: "bad" with a password that is too short reports the
  // address. Blanks around a password don't count: "  1234567  " has 11 characters but 7 after
  // trimming, one below the minimum of 8. The minimum applies to registration only, so the six
  // characters of "secret" pass at sign-in. A no-break space inside an address is refused like an
  // ordinary blank.
  const Case cases[] = {
      {"signIn", "anna.example.de", "secret", kInvalidEmail},
      {"signIn", "anna@example", "secret", kInvalidEmail},
      {"signIn", "an na@example.de", "secret", kInvalidEmail},
      {"signIn", "anna@@example.de", "secret", kInvalidEmail},
      {"signIn", "anna@b@example.de", "secret", kInvalidEmail},
      {"signIn", "anna@example.de\u00a0x", "secret", kInvalidEmail},
      {"signIn", "", "", kInvalidEmail},
      {"signIn", "anna@example.de", "", kEmptyPassword},
      {"signIn", "anna@example.de", "   ", kEmptyPassword},
      {"register", "anna@example.de", "1234567", kShortPassword},
      {"register", "anna@example.de", "  1234567  ", kShortPassword},
      {"register", "bad", "1234567", kInvalidEmail},
      {"reset", "bad@", "", kInvalidEmail},
  };
  for (const Case& c : cases) {
    const QString email = QString::fromUtf8(c.email);
    const QString password = QString::fromUtf8(c.password);
    bool result = true;
    if (std::string(c.operation) == "signIn") {
      result = runSync(service.signInWithEmailPassword(email, password));
    } else if (std::string(c.operation) == "register") {
      result = runSync(service.registerWithEmailPassword(QStringLiteral("Anna"), email, password));
    } else {
      result = runSync(service.sendPasswordResetForEmail(email));
    }
    EXPECT_FALSE(result) << c.operation << " " << c.email;
    EXPECT_EQ(service.errorMessage(), c.message) << c.operation << " " << c.email << " / " << c.password;
    EXPECT_FALSE(service.isBusy());
  }
  // An empty log shows that rejected input doesn't even cause a new attempt to initialise the app,
  // which would have been recorded here.
  EXPECT_TRUE(identity->calls.isEmpty()) << identity->calls.join(u',').toStdString();
  EXPECT_TRUE(server.requests().empty());
}

// The address is trimmed and put in lower case, the password only trimmed. Its seven remaining
// characters are accepted, as sign-in has no minimum length.
TEST_F(FerrolynAuthServiceTest, SignInSendsTheNormalisedAddressAndTrimmedPassword) {
  initializeSignedIn(nullptr);
  identity->nextUser = user("anna");
  EXPECT_TRUE(runSync(service.signInWithEmailPassword(QStringLiteral("  Anna@Example.DE "), QStringLiteral(" 1234567 "))));
  EXPECT_EQ(identity->calls, QStringList{QStringLiteral("signIn anna@example.de 1234567")});
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du bist eingeloggt."));
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  EXPECT_EQ(service.currentUser()->uid(), QStringLiteral("anna"));
  // Only a lower bound, because the initialised service also listens for sign-in events, and such
  // an event brings an exchange of its own.
  EXPECT_GE(exchanges(), 1u);
  EXPECT_EQ(storedSessionToken(), QStringLiteral("session-1"));
  // The exchange must ask for a forced ID token. The cast holds because the current user is the
  // object that was scripted as nextUser.
  EXPECT_TRUE(static_cast<ScriptedIdentityUser&>(*service.currentUser()).calls.contains(QStringLiteral("getIdToken(force)")));
}

// Info and error text can stand side by side. The identity provider decides the result of the
// operation, while a failed exchange only adds its message; at start-up the same failure stays
// silent.
TEST_F(FerrolynAuthServiceTest, FailedSessionExchangeAfterSignInIsShownButTheSignInCounts) {
  initializeSignedIn(nullptr);
  always(kSessionPath, refused(500, "Cloud-Login gestört."));
  identity->nextUser = user("anna");
  EXPECT_TRUE(runSync(service.signInWithEmailPassword(QStringLiteral("anna@example.de"), QStringLiteral("secret"))));
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du bist eingeloggt."));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Cloud-Login gestört."));
  EXPECT_TRUE(service.isAuthenticated());
}

TEST_F(FerrolynAuthServiceTest, SignInFailures) {
  initializeSignedIn(nullptr);
  // The code alone selects the text; the description "x" must not show up in it.
  identity->nextFailure = std::make_exception_ptr(IdentityAuthError(QStringLiteral("wrong-password"), QStringLiteral("x")));
  EXPECT_FALSE(runSync(service.signInWithEmailPassword(QStringLiteral("anna@example.de"), QStringLiteral("secret"))));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("E-Mail oder Passwort ist falsch."));
  EXPECT_EQ(service.infoMessage(), std::nullopt);

  // With the failure cleared, the provider completes normally but hands back no user, and none is
  // current either. That is a failed sign-in with a text of its own, and neither case reaches the
  // cloud.
  identity->nextFailure = nullptr;
  identity->nextUser = nullptr;
  EXPECT_FALSE(runSync(service.signInWithEmailPassword(QStringLiteral("anna@example.de"), QStringLiteral("secret"))));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("E-Mail-Login wurde nicht abgeschlossen."));
  EXPECT_EQ(exchanges(), 0u);
}

TEST_F(FerrolynAuthServiceTest, ReadinessFailuresOfTheFlows) {
  identity->initCreatesApp = false;  // initialising completes without an app
  runSync(service.initialize());
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  // The operations are wrapped in functions so that each starts only when its turn comes; started
  // together, they would be refused as busy. All inputs are valid, "12345678" having exactly 8
  // characters, so that validation doesn't hide the readiness message.
  const std::pair<std::function<Task<bool>()>, QString> cases[] = {
      {[&] { return service.signInWithEmailPassword(QStringLiteral("a@b.de"), QStringLiteral("x")); },
       QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Firebase-Konfiguration für E-Mail/Passwort.")},
      {[&] { return service.registerWithEmailPassword({}, QStringLiteral("a@b.de"), QStringLiteral("12345678")); },
       QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Firebase-Konfiguration für E-Mail/Passwort.")},
      {[&] { return service.sendPasswordResetForEmail(QStringLiteral("a@b.de")); },
       QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Firebase-Konfiguration für Passwort zurücksetzen.")},
      {[&] { return service.signInWithGoogle(); }, kNotConfigured},
      {[&] { return service.signInWithApple(); },
       QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Apple-Login-Konfiguration für Desktop.")},
  };
  for (const auto& [operation, message] : cases) {
    EXPECT_FALSE(runSync(operation()));
    EXPECT_EQ(service.errorMessage(), message);
  }
  // A retry that fails with an error reports that error's text.
  identity->configured = false;
  // The operation tries to initialise again, and this time the attempt throws. Its text replaces
  // the Apple message that the same call gave in the loop above.
  EXPECT_FALSE(runSync(service.signInWithApple()));
  EXPECT_EQ(service.errorMessage(), kNotConfigured);
  EXPECT_TRUE(server.requests().empty());
}

// Sign-in makes up for the failed start, but the subscription belongs to initialize, which doesn't
// run again. From then on the user changes through the service's own operations only.
TEST_F(FerrolynAuthServiceTest, RetriedInitialisationWorksButDoesNotSubscribe) {
  identity->configured = false;
  runSync(service.initialize());
  identity->configured = true;
  identity->nextUser = user("late");
  EXPECT_TRUE(runSync(service.signInWithEmailPassword(QStringLiteral("a@b.de"), QStringLiteral("x"))));
  EXPECT_TRUE(service.isFirebaseReady());
  EXPECT_EQ(service.currentUser()->uid(), QStringLiteral("late"));

  const int before = notifications;
  identity->signIn(nullptr);  // not observed
  // Gives an event that might be queued the chance to arrive; without this the unchanged count
  // would prove little.
  QCoreApplication::processEvents();
  EXPECT_EQ(notifications, before);
  EXPECT_TRUE(service.isAuthenticated());

  runSync(service.signOut());
  EXPECT_FALSE(service.isAuthenticated());
}

// The steps follow one another: create the account, set the trimmed name, reload the user, then
// request the mail. The label below shows the new name because the user object carries it by then.
// The password trims to 8 characters, just enough.
TEST_F(FerrolynAuthServiceTest, RegistrationSetsTheNameAndRequestsTheConfirmationMail) {
  initializeSignedIn(nullptr);
  always(kVerificationPath, ScriptedAnswer::json(200, Json{{"ok", true}}));
  auto anna = user("anna");
  identity->nextUser = anna;
  EXPECT_TRUE(runSync(service.registerWithEmailPassword(QStringLiteral("  Anna Berg "), QStringLiteral("Anna@Example.de"),
                                                        QStringLiteral(" 12345678 "))));
  EXPECT_EQ(identity->calls, QStringList{QStringLiteral("createUser anna@example.de 12345678")});
  // The session exchange and the mail request also fetch ID tokens from this user. The negative
  // lookahead drops those entries, leaving the profile calls and their order.
  const QStringList profileCalls = anna->calls.filter(QRegularExpression(QStringLiteral("^(?!getIdToken)")));
  EXPECT_EQ(profileCalls, (QStringList{QStringLiteral("updateDisplayName Anna Berg"), QStringLiteral("reload")}));
  EXPECT_EQ(service.infoMessage(),
            QStringLiteral("Dein Ferrolyn Konto wurde erstellt. Wir haben dir eine Bestätigungs-E-Mail gesendet."));
  EXPECT_EQ(service.accountLabel(), QStringLiteral("Anna Berg"));
  const auto verification = server.requestsTo("POST", kVerificationPath);
  ASSERT_EQ(verification.size(), 1u);
  // The request identifies the account by the user's ID token, not by an address.
  EXPECT_EQ(verification[0].jsonBody(), (Json{{"idToken", "id-token-anna"}}));
}

TEST_F(FerrolynAuthServiceTest, RegistrationWithoutConfirmationMail) {
  initializeSignedIn(nullptr);
  // Status 200 with `ok: false` is still a refusal. It costs the user only the sentence about the
  // mail: registration succeeds and no error appears.
  always(kVerificationPath, refused(200, "Mail gesperrt."));
  struct Case {
    std::shared_ptr<ScriptedIdentityUser> account;
    bool verified;
    std::size_t verificationRequests;
  };
  const Case cases[] = {
      {user("refused"), false, 1},                   // the service refuses: no message
      {user("verified"), true, 0},                    // already verified
      {user("no-mail", std::nullopt), false, 0},      // no address
      {user("blank-mail", QStringLiteral("  ")), false, 0},
  };
  for (const Case& c : cases) {
    // Clears the record so that the counts below belong to this row alone.
    server.clearRequests();
    c.account->verified = c.verified;
    identity->nextUser = c.account;
    EXPECT_TRUE(runSync(service.registerWithEmailPassword(QStringLiteral("   "), QStringLiteral("a@b.de"),
                                                          QStringLiteral("12345678"))));
    EXPECT_EQ(service.infoMessage(), QStringLiteral("Dein Ferrolyn Konto wurde erstellt.")) << c.account->uid().toStdString();
    EXPECT_EQ(service.errorMessage(), std::nullopt);
    EXPECT_EQ(server.requestsTo("POST", kVerificationPath).size(), c.verificationRequests);
    EXPECT_FALSE(c.account->calls.contains(QStringLiteral("reload"))) << "a blank name leaves the account untouched";
  }
}

TEST_F(FerrolynAuthServiceTest, RegistrationFailsWhenTheNameCannotBeSet) {
  initializeSignedIn(nullptr);
  auto anna = user("anna");
  // The account has been created by the time this failure strikes, but the operation still returns
  // false and reports the connection text chosen by the code.
  anna->updateFailure = std::make_exception_ptr(
      IdentityAuthError(QStringLiteral("network-request-failed"), QStringLiteral("Connection refused")));
  identity->nextUser = anna;
  EXPECT_FALSE(runSync(service.registerWithEmailPassword(QStringLiteral("Anna"), QStringLiteral("a@b.de"),
                                                         QStringLiteral("12345678"))));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Keine Verbindung zur Anmeldung. Bitte Internetverbindung prüfen."));
  EXPECT_EQ(service.infoMessage(), std::nullopt);
}

TEST_F(FerrolynAuthServiceTest, PasswordReset) {
  initializeSignedIn(nullptr);
  always(kResetPath, ScriptedAnswer::json(200, Json{{"ok", true}}));
  // A reset needs no signed-in user and creates none. The success text leaves open whether the
  // address is registered.
  EXPECT_TRUE(runSync(service.sendPasswordResetForEmail(QStringLiteral(" Nobody@Example.DE "))));
  EXPECT_EQ(service.infoMessage(),
            QStringLiteral("Wenn die Adresse bei Ferrolyn registriert ist, wurde eine Passwort-E-Mail versendet."));
  ASSERT_EQ(server.requestsTo("POST", kResetPath).size(), 1u);
  EXPECT_EQ(server.requestsTo("POST", kResetPath)[0].jsonBody(), (Json{{"email", "nobody@example.de"}}));
  EXPECT_FALSE(service.isAuthenticated());

  // Unlike a refused confirmation mail, a refused reset fails the operation and shows the server's
  // message.
  always(kResetPath, refused(200, "Zu viele Anfragen."));
  EXPECT_FALSE(runSync(service.sendPasswordResetForEmail(QStringLiteral("nobody@example.de"))));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Zu viele Anfragen."));
}

// ---- Google, Apple ----

TEST_F(FerrolynAuthServiceTest, ProviderSignInAsksForTheScopesAndSaysWhoSignedIn) {
  initializeSignedIn(nullptr);
  struct Case {
    std::function<Task<bool>()> operation;
    const char* providerId;
    QStringList scopes;
    const char* success;
  };
  const Case cases[] = {
      {[&] { return service.signInWithGoogle(); }, "google.com", {QStringLiteral("email")}, "Du bist mit Google eingeloggt."},
      {[&] { return service.signInWithApple(); },
       "apple.com",
       {QStringLiteral("email"), QStringLiteral("name")},
       "Du bist mit Apple eingeloggt."},
  };
  for (const Case& c : cases) {
    // The provider id doubles as the uid, so the check below can tell which sign-in set the user.
    // The second row runs without a sign-out in between and simply replaces the first user.
    identity->nextUser = user(c.providerId);
    EXPECT_TRUE(runSync(c.operation()));
    // Must be an ASSERT, as the next lines dereference the provider.
    ASSERT_TRUE(identity->lastProvider);
    EXPECT_EQ(identity->lastProvider->providerId, QString::fromLatin1(c.providerId));
    EXPECT_EQ(identity->lastProvider->scopes, c.scopes);
    EXPECT_EQ(service.infoMessage(), QString::fromUtf8(c.success));
    EXPECT_EQ(service.currentUser()->uid(), QString::fromLatin1(c.providerId));
  }
}

TEST_F(FerrolynAuthServiceTest, ProviderSignInFailures) {
  initializeSignedIn(nullptr);
  // The text contains both "google.com" and "sign-in canceled"; the cancellation has to win over
  // the text about an incomplete Google setup.
  identity->nextFailure = std::make_exception_ptr(
      std::runtime_error("google.com: sign-in canceled: no answer from the browser within 300 s"));
  EXPECT_FALSE(runSync(service.signInWithGoogle()));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Die Anmeldung wurde abgebrochen."));

  identity->nextFailure = nullptr;
  identity->nextUser = nullptr;
  EXPECT_FALSE(runSync(service.signInWithGoogle()));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Google Anmeldung wurde nicht abgeschlossen."));
  EXPECT_FALSE(runSync(service.signInWithApple()));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Apple Anmeldung wurde nicht abgeschlossen."));

  // Without a user in the credential the current user counts.
  identity->current = user("current");
  // The credential still holds no user. The calls above failed in the same situation because
  // `current` was null too.
  EXPECT_TRUE(runSync(service.signInWithApple()));
  EXPECT_EQ(service.currentUser()->uid(), QStringLiteral("current"));
}

// ---- sign-out ----

TEST_F(FerrolynAuthServiceTest, SignOutEndsEverything) {
  initializeSignedIn(user("anna"));
  // Makes sure there is a token to lose; otherwise its absence after the sign-out would prove
  // nothing.
  ASSERT_EQ(storedSessionToken(), QStringLiteral("session-1"));
  runSync(service.signOut());
  EXPECT_EQ(identity->calls, QStringList{QStringLiteral("signOut")});
  EXPECT_EQ(google->calls, (QStringList{QStringLiteral("initialize"), QStringLiteral("disconnect")}));
  EXPECT_TRUE(service.isGoogleSignInInitialized());
  EXPECT_FALSE(service.isAuthenticated());
  EXPECT_EQ(storedSessionToken(), std::nullopt);
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du wurdest abgemeldet."));
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  EXPECT_FALSE(service.isBusy());

  runSync(service.signOut());
  EXPECT_EQ(google->calls.count(QStringLiteral("initialize")), 1) << "the Google client is initialised once";
}

TEST_F(FerrolynAuthServiceTest, AFailingGoogleClientNeverStopsTheSignOut) {
  initializeSignedIn(user("anna"));
  // A failed initialisation leaves the client marked as not initialised, so the next sign-out
  // tries it again. In the second half it succeeds, and the flag stays set even though disconnect
  // then fails.
  google->initializeFailure = std::make_exception_ptr(std::runtime_error("GoogleSignInException: no client"));
  runSync(service.signOut());
  EXPECT_FALSE(service.isAuthenticated());
  EXPECT_FALSE(service.isGoogleSignInInitialized());
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du wurdest abgemeldet."));

  google->initializeFailure = nullptr;
  google->disconnectFailure = std::make_exception_ptr(std::runtime_error("offline"));
  initializeSignedIn(user("anna"));
  runSync(service.signOut());
  EXPECT_TRUE(service.isGoogleSignInInitialized());
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du wurdest abgemeldet."));
}

// The identity provider signs out first, and its failure ends the operation there: the Google
// client isn't called, and user and token stay together. The message appears without its
// "Exception: " prefix.
TEST_F(FerrolynAuthServiceTest, AFailedIdentitySignOutKeepsUserAndSession) {
  initializeSignedIn(user("anna"));
  identity->signOutFailure = std::make_exception_ptr(std::runtime_error("Exception: store locked"));
  runSync(service.signOut());
  EXPECT_TRUE(service.isAuthenticated());
  EXPECT_EQ(storedSessionToken(), QStringLiteral("session-1"));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("store locked"));
  EXPECT_EQ(service.infoMessage(), std::nullopt);
  EXPECT_TRUE(google->calls.isEmpty());
}

TEST_F(FerrolynAuthServiceTest, SignOutWithoutAReadyIdentityProviderStillClearsUserAndSession) {
  identity->configured = false;
  runSync(service.initialize());
  // Planted directly, since a service that never became ready has made no exchange that could have
  // stored a token.
  runSync(store->setString(kSessionTokenKey, QStringLiteral("old-session")));
  runSync(service.signOut());
  // Looks for this one entry instead of an empty log, because the attempts to initialise the app
  // are recorded as well.
  EXPECT_FALSE(identity->calls.contains(QStringLiteral("signOut")));
  EXPECT_EQ(storedSessionToken(), std::nullopt);
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du wurdest abgemeldet."));
}

// ---- one operation at a time ----

TEST_F(FerrolynAuthServiceTest, OperationsAreRefusedWhileOneRuns) {
  initializeSignedIn(nullptr);
  identity->holdOperations = true;
  identity->nextUser = user("anna");
  std::optional<bool> first;
  // spawn runs the sign-in up to its first suspension, so the service is busy as soon as this
  // returns. The held provider keeps it there until open() is called.
  spawn(keepResult(service.signInWithEmailPassword(QStringLiteral("a@b.de"), QStringLiteral("x")), &first));
  ASSERT_TRUE(service.isBusy());
  EXPECT_EQ(service.property("isBusy").toBool(), true);
  const int before = notifications;

  EXPECT_FALSE(runSync(service.signInWithGoogle()));
  // The busy check comes before validation. In the other order "bad" would set the invalid-address
  // text and disturb the messages of the running operation.
  EXPECT_FALSE(runSync(service.registerWithEmailPassword({}, QStringLiteral("bad"), {})));
  EXPECT_FALSE(runSync(service.sendPasswordResetForEmail(QStringLiteral("bad"))));
  runSync(service.signOut());
  EXPECT_EQ(notifications, before) << "refused calls change nothing";
  EXPECT_EQ(service.errorMessage(), std::nullopt) << "the refused invalid address must not show";
  EXPECT_EQ(identity->calls, QStringList{QStringLiteral("signIn a@b.de x")});

  identity->open();
  // `first` is filled only when the whole sign-in is over, so the busy flag can be checked right
  // away.
  runUntil([&] { return first.has_value(); });
  EXPECT_TRUE(*first);
  EXPECT_FALSE(service.isBusy());
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du bist eingeloggt."));
}

TEST_F(FerrolynAuthServiceTest, SignInIsRefusedWhileSignOutRuns) {
  initializeSignedIn(user("anna"));
  identity->holdOperations = true;
  bool signedOut = false;
  // Sign-out takes the same busy state as the sign-ins. The refused Apple sign-in neither delays
  // it nor changes its final message.
  spawn(keepDone(service.signOut(), &signedOut));
  ASSERT_TRUE(service.isBusy());
  EXPECT_FALSE(runSync(service.signInWithApple()));
  identity->open();
  runUntil([&] { return signedOut; });
  EXPECT_FALSE(service.isAuthenticated());
  EXPECT_EQ(service.infoMessage(), QStringLiteral("Du wurdest abgemeldet."));
}

TEST_F(FerrolynAuthServiceTest, AProviderSignInNamesItsProviderWhileItWaitsAndCanBeCancelled) {
  initializeSignedIn(nullptr);
  identity->holdOperations = true;
  struct Case {
    const char* provider;
    std::function<Task<bool>()> start;
  };
  const std::vector<Case> cases = {{"google.com", [&] { return service.signInWithGoogle(); }},
                                   {"apple.com", [&] { return service.signInWithApple(); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    std::optional<bool> succeeded;
    // The lambda is a coroutine and must not capture anything: the closure is a temporary that is
    // gone after this statement, while its parameters live on in the coroutine frame. That is why
    // the task and the result pointer are passed as arguments.
    spawn([](Task<bool> run, std::optional<bool>* out) -> Task<void> { *out = co_await std::move(run); }(c.start(),
                                                                                                          &succeeded));
    // The provider's name may appear only after some turns of the event loop, so the test waits
    // for it before it cancels.
    runUntil([&] { return !service.waitingProvider().isEmpty(); });
    EXPECT_EQ(service.waitingProvider(), QString::fromLatin1(c.provider));
    EXPECT_TRUE(service.isBusy());
    service.cancelProviderSignIn();
    runUntil([&] { return succeeded.has_value(); });
    // Compares an optional with a bool: this holds only if the operation has ended and returned
    // false. A cancelled sign-in finishes as an ordinary failure and frees the service for the
    // next row.
    EXPECT_EQ(succeeded, false);
    EXPECT_EQ(service.waitingProvider(), QString());
    EXPECT_EQ(service.errorMessage(), QStringLiteral("Die Anmeldung wurde abgebrochen."));
    EXPECT_FALSE(service.isAuthenticated());
  }
  // Without a waiting sign-in a cancel reaches nothing.
  identity->providerCanceled = false;
  // The flag was reset just above, so it would turn true again if this call were passed on to the
  // identity provider.
  service.cancelProviderSignIn();
  EXPECT_FALSE(identity->providerCanceled);
}

}  // namespace
