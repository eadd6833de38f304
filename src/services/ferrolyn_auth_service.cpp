/*
 * Runs the sign-in flows against an identity provider and then exchanges the signed-in user for a
 * session of the cloud service. E-mail sign-in, registration, password reset, Google and Apple
 * each put their steps into a body task that _runOperation awaits; signOut() repeats the same
 * frame by hand. A body reports failure by throwing, and _friendlyAuthError turns that into the
 * German text of errorMessage_. isBusy_ lets one operation run at a time, and notifyListeners()
 * follows the state changes. A failed cloud exchange leaves the user signed in and shows up as an
 * error text alone.
 */
#include "services/ferrolyn_auth_service.h"

#include <QRegularExpression>

#include "core/spawn.h"
#include "platform/identity/desktop_google_sign_in_client.h"
#include "services/ferrolyn_cloud_api_service.h"

namespace {

const QString kInvalidEmail = QStringLiteral("Bitte gib eine gültige E-Mail-Adresse ein.");
const QString kEmptyPassword = QStringLiteral("Bitte gib dein Passwort ein.");
const QString kShortPassword = QStringLiteral("Dein Passwort muss mindestens 8 Zeichen lang sein.");
// A fallback: _requireFirebaseReady uses it when setup ended without an app and recorded no reason
// of its own.
const QString kEmailNotReady =
    QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Firebase-Konfiguration für E-Mail/Passwort.");
const QString kResetNotReady =
    QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Firebase-Konfiguration für Passwort zurücksetzen.");
const QString kEmailSignInIncomplete = QStringLiteral("E-Mail-Login wurde nicht abgeschlossen.");
const QString kRegistrationIncomplete = QStringLiteral("E-Mail-Registrierung wurde nicht abgeschlossen.");
const QString kSignedIn = QStringLiteral("Du bist eingeloggt.");
// Chosen over kCreated when the request for the verification mail went through; the account exists
// in both cases.
const QString kCreatedAndMailSent =
    QStringLiteral("Dein Ferrolyn Konto wurde erstellt. Wir haben dir eine Bestätigungs-E-Mail gesendet.");
const QString kCreated = QStringLiteral("Dein Ferrolyn Konto wurde erstellt.");
// Worded with a condition, so the answer does not tell whether the address has an account.
const QString kResetRequested =
    QStringLiteral("Wenn die Adresse bei Ferrolyn registriert ist, wurde eine Passwort-E-Mail versendet.");

const QString kGoogleNotReady = QStringLiteral(
    "Firebase ist noch nicht bereit. Prüfe GoogleService-Info.plist bzw. die Firebase-Konfiguration für Desktop.");
const QString kAppleNotReady =
    QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Apple-Login-Konfiguration für Desktop.");
const QString kGoogleIncomplete = QStringLiteral("Google Anmeldung wurde nicht abgeschlossen.");
const QString kAppleIncomplete = QStringLiteral("Apple Anmeldung wurde nicht abgeschlossen.");
const QString kGoogleSignedIn = QStringLiteral("Du bist mit Google eingeloggt.");
const QString kAppleSignedIn = QStringLiteral("Du bist mit Apple eingeloggt.");
const QString kSignedOut = QStringLiteral("Du wurdest abgemeldet.");

const QString kNotSignedIn = QStringLiteral("Nicht angemeldet");
const QString kUnnamedAccount = QStringLiteral("Registriertes Ferrolyn Konto");

// Shared by three provider codes, so the user is not told whether the address or the password was
// the wrong part.
const QString kWrongCredentials = QStringLiteral("E-Mail oder Passwort ist falsch.");
const QString kNoConnection = QStringLiteral("Keine Verbindung zur Anmeldung. Bitte Internetverbindung prüfen.");
const QString kNotConfigured = QStringLiteral(
    "Firebase ist für die Desktop-App noch nicht konfiguriert. Kopiere die passende GoogleService-Info.plist nach "
    "macos/Runner und prüfe Google/Apple in Firebase.");
const QString kCanceled = QStringLiteral("Die Anmeldung wurde abgebrochen.");
const QString kGoogleNotSetUp = QStringLiteral(
    "Google Anmeldung ist noch nicht vollständig eingerichtet. Prüfe Google in Firebase und die Desktop-Konfiguration.");
const QString kAppleNotSetUp = QStringLiteral(
    "Apple Anmeldung ist in Firebase noch nicht vollständig eingerichtet oder die Sign-in-with-Apple-Capability fehlt.");

// The identity provider's codes, compared exactly.
std::optional<QString> textForCode(const QString& code) {
  // Static, so the pairs are built once, at the first call.
  static const std::pair<QString, QString> table[] = {
      {QStringLiteral("email-already-in-use"),
       QStringLiteral("Diese E-Mail-Adresse ist bereits registriert. Bitte einloggen oder Passwort zurücksetzen.")},
      {QStringLiteral("invalid-email"), QStringLiteral("Diese E-Mail-Adresse ist ungültig.")},
      {QStringLiteral("weak-password"), QStringLiteral("Das Passwort ist zu schwach. Bitte nutze mindestens 8 Zeichen.")},
      {QStringLiteral("user-disabled"), QStringLiteral("Dieses Konto wurde deaktiviert.")},
      {QStringLiteral("user-not-found"), kWrongCredentials},
      {QStringLiteral("wrong-password"), kWrongCredentials},
      {QStringLiteral("invalid-credential"), kWrongCredentials},
      {QStringLiteral("too-many-requests"), QStringLiteral("Zu viele Versuche. Bitte später erneut probieren.")},
      {QStringLiteral("network-request-failed"), kNoConnection},
      {QStringLiteral("operation-not-allowed"), QStringLiteral("Diese Anmeldemethode ist in Firebase noch nicht aktiviert.")},
  };
  for (const auto& [known, text] : table) {
    if (code == known) return text;
  }
  // An unknown code is no failure: _friendlyAuthError goes on with the words of the error's text.
  return std::nullopt;
}

// Contained texts, tested in this order and case-sensitively.
std::optional<QString> textForContainedWords(const QString& text) {
  // The first hit wins, so the order decides. The Google rows stand before "provider", which keeps
  // a Google text that also contains that word from getting the Apple answer; a text with both
  // "canceled" and "network" counts as cancelled.
  const std::pair<QString, QString> rows[] = {
      {QStringLiteral("GoogleService-Info.plist"), kNotConfigured},
      {QStringLiteral("FirebaseOptions"), kNotConfigured},
      {QStringLiteral("not been configured"), kNotConfigured},
      {QStringLiteral("canceled"), kCanceled},
      {QStringLiteral("cancelled"), kCanceled},
      {kGoogleSignInExceptionName, kGoogleNotSetUp},
      {kGoogleSignInIdentifier, kGoogleNotSetUp},
      {kGoogleProviderId, kGoogleNotSetUp},
      {QStringLiteral("provider"), kAppleNotSetUp},
      {kAppleProviderId, kAppleNotSetUp},
      {QStringLiteral("network"), kNoConnection},
  };
  for (const auto& [word, result] : rows) {
    if (text.contains(word, Qt::CaseSensitive)) return result;
  }
  return std::nullopt;
}

// Takes out the first occurrence wherever it stands and returns the text unchanged when there is
// none: "a-b-" without "-" gives "ab-".
QString withoutFirst(QString text, const QString& part) {
  const qsizetype at = text.indexOf(part);
  if (at >= 0) text.remove(at, part.size());
  return text;
}

// Starts with an empty scope list and appends, so the provider gets exactly the given scopes in
// the given order.
IdentityProviderDescription providerDescription(const QString& providerId, const QStringList& scopes) {
  IdentityProviderDescription description{providerId, {}};
  description.scopes += scopes;
  return description;
}

}  // namespace

// All three services must be non-null, because the methods below dereference them without a test.
FerrolynAuthService::FerrolynAuthService(std::shared_ptr<IdentityProvider> identity,
                                         std::shared_ptr<GoogleSignInClient> googleSignIn,
                                         std::shared_ptr<FerrolynCloudApiService> cloud, QObject* parent)
    : Observable(parent), identity_(std::move(identity)), googleSignIn_(std::move(googleSignIn)), cloud_(std::move(cloud)) {}

// ---- state ----

Task<void> FerrolynAuthService::initialize() {
  // A call after a completed initialisation ends here, which keeps authStateChanged from being
  // connected a second time.
  if (isInitialized_) co_return;
  isFirebaseReady_ = co_await _initializeFirebaseIfNeeded();
  // Without a ready provider the initialisation still completes: isInitialized_ turns true,
  // isFirebaseReady_ stays false, and _requireFirebaseReady tries the setup again at the next
  // operation.
  if (isFirebaseReady_) {
    currentUser_ = identity_->currentUser();
    // Silent, because nobody asked for a sign-in at this point: an unreachable cloud must not
    // greet the user with an error.
    if (currentUser_) co_await _refreshCloudSessionForCurrentUser(true);
    // Kept for the life of the process.
    connect(identity_.get(), &IdentityProvider::authStateChanged, this,
            [this](IdentityUserPtr user) { spawn(_onAuthStateChanged(std::move(user))); });
  }
  isInitialized_ = true;
  notifyListeners();
}

// Takes over the provider's user as it is, with null meaning signed out. Listeners hear of it
// after the cloud exchange has ended, whether that succeeded or not.
Task<void> FerrolynAuthService::_onAuthStateChanged(IdentityUserPtr user) {
  currentUser_ = user;
  if (user) co_await _refreshCloudSessionForCurrentUser(true);
  notifyListeners();
}

Task<bool> FerrolynAuthService::_initializeFirebaseIfNeeded() {
  if (identity_->hasInitializedApps()) co_return true;
  try {
    co_await identity_->initializeDefaultApp();
    // Asked again after the setup: one that returns without an app counts as not ready and leaves
    // errorMessage_ alone, so the caller's fallback text is used.
    co_return identity_->hasInitializedApps();
  } catch (...) {
    errorMessage_ = _friendlyAuthError(std::current_exception());
    co_return false;
  }
}

// Gives a setup that failed at start another chance. _runOperation has cleared errorMessage_
// before, so a text found here comes from this attempt and not from an earlier operation.
Task<void> FerrolynAuthService::_requireFirebaseReady(QString fallbackMessage) {
  if (isFirebaseReady_) co_return;
  isFirebaseReady_ = co_await _initializeFirebaseIfNeeded();
  if (!isFirebaseReady_) throw FerrolynAuthException(errorMessage_.value_or(fallbackMessage));
}

// Never throws for a failed exchange. An operation whose exchange failed therefore still returns
// true, with errorMessage_ and infoMessage_ both set.
Task<void> FerrolynAuthService::_refreshCloudSessionForCurrentUser(bool silent) {
  const IdentityUserPtr user = isFirebaseReady_ ? identity_->currentUser() : nullptr;
  if (!user) co_return;
  std::exception_ptr failure;
  try {
    co_await cloud_->authenticateWithFirebaseUser(user);
  } catch (...) {
    failure = std::current_exception();
  }
  // Success clears an older error even in silent mode; a silent failure leaves errorMessage_ as it
  // was.
  if (!failure) {
    errorMessage_.reset();
  } else if (!silent) {
    errorMessage_ = _friendlyAuthError(failure);
  }
}

// Takes the first text that is not blank after trimming: a display name of two spaces falls
// through to the e-mail address, and a blank address to the fixed label.
QString FerrolynAuthService::accountLabel() const {
  if (!currentUser_) return kNotSignedIn;
  const QString name = currentUser_->displayName().value_or(QString()).trimmed();
  if (!name.isEmpty()) return name;
  const QString email = currentUser_->email().value_or(QString()).trimmed();
  if (!email.isEmpty()) return email;
  return kUnnamedAccount;
}

// ---- e-mail and password ----

Task<bool> FerrolynAuthService::_runOperation(Task<QString> body) {
  // A call during a running operation is refused, not queued, and leaves the messages of the
  // running one alone. No suspension lies between this test and setting the flag, so two calls on
  // one thread cannot both pass.
  if (isBusy_) co_return false;
  isBusy_ = true;
  errorMessage_.reset();
  infoMessage_.reset();
  // Listeners see the busy state and the emptied messages before the wait begins.
  notifyListeners();

  std::exception_ptr failure;
  QString successText;
  try {
    // The body is awaited inside the try, so what it throws is kept here and does not reach the
    // caller.
    successText = co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    errorMessage_ = _friendlyAuthError(failure);
  } else {
    infoMessage_ = successText;
  }
  // Reached after success and failure alike. If the flag stayed set, every later operation would
  // be refused.
  isBusy_ = false;
  notifyListeners();
  co_return !failure;
}

QString FerrolynAuthService::_normalizeEmail(const QString& email) { return email.trimmed().toLower(); }

void FerrolynAuthService::_validateEmail(const QString& email) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[^\\s@]+@[^\\s@]+\\.[^\\s@]+")),
                                          QRegularExpression::UseUnicodePropertiesOption);
  if (!pattern.match(email).hasMatch()) throw FerrolynAuthException(kInvalidEmail);
}

// The address is checked first, so with both fields wrong its text is the one shown. The minimum
// length is asked for at registration alone; a sign-in passes any password that is not empty on to
// the provider.
void FerrolynAuthService::_validateEmailAndPassword(const QString& email, const QString& password,
                                                    bool requireMinimumLength) {
  _validateEmail(email);
  if (password.isEmpty()) throw FerrolynAuthException(kEmptyPassword);
  // Counts UTF-16 units: seven are refused, eight pass, and a character outside the basic plane
  // counts as two.
  if (requireMinimumLength && password.size() < 8) throw FerrolynAuthException(kShortPassword);
}

Task<bool> FerrolynAuthService::signInWithEmailPassword(QString email, QString password) {
  return _runOperation(_signInWithEmailPasswordBody(std::move(email), std::move(password)));
}

Task<QString> FerrolynAuthService::_signInWithEmailPasswordBody(QString email, QString password) {
  const QString normalizedEmail = _normalizeEmail(email);
  // Registration trims in the same way. Changing just one of the two would lock out accounts whose
  // password was typed with spaces at its ends.
  const QString trimmedPassword = password.trimmed();
  // Checked before the first wait, so bad input costs no request and is reported even when the
  // provider is not ready.
  _validateEmailAndPassword(normalizedEmail, trimmedPassword, false);
  co_await _requireFirebaseReady(kEmailNotReady);
  IdentityUserPtr user = co_await identity_->signInWithEmailAndPassword(normalizedEmail, trimmedPassword);
  // The provider may answer without a user; then the one it holds as current is taken.
  currentUser_ = user ? user : identity_->currentUser();
  if (!currentUser_) throw FerrolynAuthException(kEmailSignInIncomplete);
  co_await _refreshCloudSessionForCurrentUser(false);
  co_return kSignedIn;
}

Task<bool> FerrolynAuthService::registerWithEmailPassword(QString displayName, QString email, QString password) {
  return _runOperation(_registerWithEmailPasswordBody(std::move(displayName), std::move(email), std::move(password)));
}

Task<QString> FerrolynAuthService::_registerWithEmailPasswordBody(QString displayName, QString email, QString password) {
  const QString normalizedEmail = _normalizeEmail(email);
  const QString trimmedPassword = password.trimmed();
  const QString trimmedName = displayName.trimmed();
  _validateEmailAndPassword(normalizedEmail, trimmedPassword, true);
  co_await _requireFirebaseReady(kEmailNotReady);
  IdentityUserPtr user = co_await identity_->createUserWithEmailAndPassword(normalizedEmail, trimmedPassword);
  // The name is set and the user reloaded before currentUser_ is filled, so accountLabel() can
  // show the name at once. A blank name skips both requests.
  if (!trimmedName.isEmpty() && user) {
    co_await user->updateDisplayName(trimmedName);
    co_await user->reload();
  }
  // The reverse of the sign-in order: the provider's current user goes first and the returned one
  // is the fallback.
  const IdentityUserPtr signedIn = identity_->currentUser();
  currentUser_ = signedIn ? signedIn : user;
  if (!currentUser_) throw FerrolynAuthException(kRegistrationIncomplete);
  co_await _refreshCloudSessionForCurrentUser(false);
  // Asked for after the cloud exchange. The result picks the success text and never fails the
  // registration.
  const bool mailRequested = co_await _sendCustomVerificationForCurrentUser();
  co_return mailRequested ? kCreatedAndMailSent : kCreated;
}

Task<bool> FerrolynAuthService::_sendCustomVerificationForCurrentUser() {
  const IdentityUserPtr user = isFirebaseReady_ ? identity_->currentUser() : nullptr;
  if (!user) co_return false;
  // A user without an address or with a verified one gets no mail.
  if (user->email().value_or(QString()).trimmed().isEmpty() || user->emailVerified()) co_return false;
  try {
    co_await cloud_->requestEmailVerificationEmail(user);
  } catch (...) {
    // The account already exists here, so a refused mail is reported as false and not thrown.
    co_return false;
  }
  co_return true;
}

Task<bool> FerrolynAuthService::sendPasswordResetForEmail(QString email) {
  return _runOperation(_sendPasswordResetBody(std::move(email)));
}

Task<QString> FerrolynAuthService::_sendPasswordResetBody(QString email) {
  const QString normalizedEmail = _normalizeEmail(email);
  _validateEmail(normalizedEmail);
  co_await _requireFirebaseReady(kResetNotReady);
  // Goes through the cloud service instead of the identity provider and needs no signed-in user.
  co_await cloud_->requestPasswordResetEmail(normalizedEmail);
  co_return kResetRequested;
}

// ---- Google, Apple and sign-out ----

Task<bool> FerrolynAuthService::signInWithGoogle() {
  return _runOperation(_signInWithProviderBody(providerDescription(kGoogleProviderId, {QStringLiteral("email")}),
                                               kGoogleNotReady, kGoogleIncomplete, kGoogleSignedIn));
}

Task<bool> FerrolynAuthService::signInWithApple() {
  return _runOperation(
      _signInWithProviderBody(providerDescription(kAppleProviderId, {QStringLiteral("email"), QStringLiteral("name")}),
                              kAppleNotReady, kAppleIncomplete, kAppleSignedIn));
}

Task<QString> FerrolynAuthService::_signInWithProviderBody(IdentityProviderDescription provider, QString notReadyText,
                                                           QString incompleteText, QString successText) {
  co_await _requireFirebaseReady(notReadyText);
  // Set once the provider is ready, so cancelProviderSignIn() acts only while the sign-in below is
  // waiting; the notification lets listeners see that wait.
  waitingProvider_ = provider.providerId;
  notifyListeners();
  IdentityUserPtr user;
  try {
    user = co_await identity_->signInWithProvider(provider);
  } catch (...) {
    // Cleared on the failing path too, or a later cancel would act on a wait that is over.
    // Listeners hear of it from _runOperation.
    waitingProvider_.clear();
    throw;
  }
  waitingProvider_.clear();
  currentUser_ = user ? user : identity_->currentUser();
  if (!currentUser_) throw FerrolynAuthException(incompleteText);
  co_await _refreshCloudSessionForCurrentUser(false);
  co_return successText;
}

void FerrolynAuthService::cancelProviderSignIn() {
  if (!waitingProvider_.isEmpty()) identity_->cancelProviderSignIn();
}

Task<void> FerrolynAuthService::_initializeGoogleSignInIfNeeded() {
  if (isGoogleSignInInitialized_) co_return;
  co_await googleSignIn_->initialize();
  // Set after success, so a failed setup is tried again next time.
  isGoogleSignInInitialized_ = true;
}

Task<void> FerrolynAuthService::_disconnectGoogleIfNeeded() {
  try {
    co_await _initializeGoogleSignInIfNeeded();
    co_await googleSignIn_->disconnect();
  } catch (...) {
    // A Google client that is not set up or unreachable never stops a sign-out.
  }
}

// The order decides what a failure leaves behind. If the provider's sign-out throws, the user and
// the cloud session stay; if clearing the session throws, the user is already gone and the error
// text is shown without kSignedOut.
Task<void> FerrolynAuthService::signOut() {
  if (isBusy_) co_return;
  isBusy_ = true;
  errorMessage_.reset();
  infoMessage_.reset();
  notifyListeners();

  std::exception_ptr failure;
  try {
    if (isFirebaseReady_) co_await identity_->signOut();
    co_await _disconnectGoogleIfNeeded();
    currentUser_.reset();
    co_await cloud_->clearSession();
    infoMessage_ = kSignedOut;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) errorMessage_ = _friendlyAuthError(failure);
  isBusy_ = false;
  notifyListeners();
}

// ---- error texts ----

QString FerrolynAuthService::_friendlyAuthError(std::exception_ptr failure) {
  QString text;
  try {
    // Rethrown to sort the failure by its type. The pointer must not be null, which holds because
    // each caller passes a just caught exception.
    std::rethrow_exception(failure);
  } catch (const IdentityAuthError& error) {
    // A known code beats the words of the message; for the others the text is searched next.
    if (auto known = textForCode(error.code())) return *known;
    text = errorText(error);
  } catch (...) {
    text = currentErrorText();
  }
  if (auto matched = textForContainedWords(text)) return *matched;
  text = withoutFirst(text, QStringLiteral("Exception: "));
  text = withoutFirst(text, QStringLiteral("FerrolynAuthException: "));
  return withoutFirst(text, QStringLiteral("FerrolynCloudException: "));
}
