/*
 * Checks how FerrolynAuthService turns a caught error into the German text shown to the user.
 * Known codes of an IdentityAuthError are looked up first; other errors are reduced to their text,
 * which is searched for fixed fragments in a set order, and what matches none comes back without
 * its exception prefixes. The tests follow these stages and end with errors built by the identity
 * layer itself, whose texts must contain the fragments the search relies on.
 */
#include <gtest/gtest.h>

#include "platform/identity/desktop_google_sign_in_client.h"
#include "platform/identity/google_service_info.h"
#include "platform/identity/oauth_provider_config.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "support/qt_printers.h"

// Gives the tests access to _friendlyAuthError, which takes an exception_ptr. The error is copied
// by its static type E, so pass the concrete class: through a base reference the copy would be
// sliced and lose what the mapping looks at. Types that aren't exceptions work too.
struct FerrolynAuthServiceProbe {
  template <typename E>
  static QString friendly(const E& error) {
    return FerrolynAuthService::_friendlyAuthError(std::make_exception_ptr(error));
  }
};

namespace {

const QString kNotConfigured = QStringLiteral(
    "Firebase ist für die Desktop-App noch nicht konfiguriert. Kopiere die passende GoogleService-Info.plist nach "
    "macos/Runner und prüfe Google/Apple in Firebase.");
const QString kCanceled = QStringLiteral("Die Anmeldung wurde abgebrochen.");
const QString kGoogleNotSetUp = QStringLiteral(
    "Google Anmeldung ist noch nicht vollständig eingerichtet. Prüfe Google in Firebase und die Desktop-Konfiguration.");
const QString kAppleNotSetUp = QStringLiteral(
    "Apple Anmeldung ist in Firebase noch nicht vollständig eingerichtet oder die Sign-in-with-Apple-Capability fehlt.");
const QString kNoConnection = QStringLiteral("Keine Verbindung zur Anmeldung. Bitte Internetverbindung prüfen.");
// Shared by the three codes for an unknown user, a wrong password and an invalid credential, so
// the text doesn't reveal which part was wrong.
const QString kWrongCredentials = QStringLiteral("E-Mail oder Passwort ist falsch.");

TEST(FriendlyAuthErrorTest, IdentityProviderCodesGetTheirTextWhateverTheDescriptionSays) {
  const std::pair<const char*, QString> rows[] = {
      {"email-already-in-use",
       QStringLiteral("Diese E-Mail-Adresse ist bereits registriert. Bitte einloggen oder Passwort zurücksetzen.")},
      {"invalid-email", QStringLiteral("Diese E-Mail-Adresse ist ungültig.")},
      {"weak-password", QStringLiteral("Das Passwort ist zu schwach. Bitte nutze mindestens 8 Zeichen.")},
      {"user-disabled", QStringLiteral("Dieses Konto wurde deaktiviert.")},
      {"user-not-found", kWrongCredentials},
      {"wrong-password", kWrongCredentials},
      {"invalid-credential", kWrongCredentials},
      {"too-many-requests", QStringLiteral("Zu viele Versuche. Bitte später erneut probieren.")},
      {"network-request-failed", kNoConnection},
      {"operation-not-allowed", QStringLiteral("Diese Anmeldemethode ist in Firebase noch nicht aktiviert.")},
  };
  for (const auto& [code, text] : rows) {
    // The description is chosen to mislead: "canceled", "google.com" and "provider" each match a
    // row of the text search. Getting the code's text anyway shows that the code is looked at
    // first.
    const IdentityAuthError error(QString::fromLatin1(code), QStringLiteral("canceled by google.com provider"));
    EXPECT_EQ(FerrolynAuthServiceProbe::friendly(error), text) << code;
  }
  // Codes compare exactly; anything else goes on to the text tests.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(IdentityAuthError(QStringLiteral("Wrong-Password"), QStringLiteral("x"))),
            QStringLiteral("[Wrong-Password] x"));
  // Without a known code, the text searched and shown is the code in square brackets followed by
  // the description.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(
                IdentityAuthError(QStringLiteral("internal-error"), QStringLiteral("identity service answered HTTP 503"))),
            QStringLiteral("[internal-error] identity service answered HTTP 503"));
  // The code is unknown, but the description contains "network", so the search still finds a
  // suitable text.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(
                IdentityAuthError(QStringLiteral("user-token-expired"), QStringLiteral("connection to network lost"))),
            kNoConnection);
}

TEST(FriendlyAuthErrorTest, ContainedTextsAreTestedInOrderAndCaseSensitively) {
  // The order runs from configuration over cancellation, Google and Apple to the network.
  // "canceled because the network went down" contains two fragments and takes the earlier one;
  // "google.com provider" stops at Google before "provider" can select Apple. A new fragment must
  // therefore be placed with the texts in mind that it shares with others.
  const std::pair<const char*, QString> rows[] = {
      {"GoogleService-Info.plist: not found", kNotConfigured},
      {"FirebaseOptions missing", kNotConfigured},
      {"Firebase has not been configured", kNotConfigured},
      {"sign-in canceled", kCanceled},
      {"sign-in cancelled", kCanceled},
      {"GoogleSignInException without more", kGoogleNotSetUp},
      {"channel google_sign_in failed", kGoogleNotSetUp},
      {"google.com: the token endpoint refused the code", kGoogleNotSetUp},
      {"unknown provider", kAppleNotSetUp},
      {"apple.com: no OAuth client id is set up", kAppleNotSetUp},
      {"network is unreachable", kNoConnection},
      // Earlier rows win.
      {"canceled because the network went down", kCanceled},
      {"google.com: sign-in canceled", kCanceled},
      {"GoogleService-Info.plist for google.com", kNotConfigured},
      {"google.com provider", kGoogleNotSetUp},
      {"provider apple.com network", kAppleNotSetUp},
      // Case matters.
      {"Network is unreachable", QStringLiteral("Network is unreachable")},
      {"Sign-in Canceled", QStringLiteral("Sign-in Canceled")},
      {"Provider Apple.com", QStringLiteral("Provider Apple.com")},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(FerrolynAuthServiceProbe::friendly(std::runtime_error(text)), expected) << text;
  }
}

TEST(FriendlyAuthErrorTest, OtherTextsComeBackWithoutTheExceptionPrefixes) {
  // Only the first "Exception: " is removed, wherever it stands: "Exception: a Exception: b" keeps
  // its second one, and "Fehler Exception: innen" loses the one in the middle. The class name in
  // the second row goes as well, leaving just the message.
  const std::pair<const char*, const char*> rows[] = {
      {"Exception: Kaputt", "Kaputt"},
      {"Exception: FerrolynCloudException: Sitzung fehlt", "Sitzung fehlt"},
      {"Exception: a Exception: b", "a Exception: b"},
      {"Fehler Exception: innen", "Fehler innen"},
      {"Schlicht", "Schlicht"},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(FerrolynAuthServiceProbe::friendly(std::runtime_error(text)), QString::fromUtf8(expected)) << text;
  }
  // Own errors show their message, unless it contains a tested text.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(FerrolynCloudException(QStringLiteral("Das Konto ist gesperrt."))),
            QStringLiteral("Das Konto ist gesperrt."));
  // The service's own messages pass through the same search, so a single word such as "provider"
  // replaces the whole sentence. Keep the fragments in mind when wording a message.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(FerrolynCloudException(QStringLiteral("Falscher provider."))),
            kAppleNotSetUp);
  // "Apple-Login" is no fragment, since the search looks for "apple.com" or "provider", so this
  // message survives. The next one names GoogleService-Info.plist and is replaced.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(FerrolynAuthException(
                QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Apple-Login-Konfiguration für Desktop."))),
            QStringLiteral("Firebase ist noch nicht bereit. Prüfe die Apple-Login-Konfiguration für Desktop."));
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(FerrolynAuthException(QStringLiteral(
                "Firebase ist noch nicht bereit. Prüfe GoogleService-Info.plist bzw. die Firebase-Konfiguration für "
                "Desktop."))),
            kNotConfigured);
  // An int has no text to read, which leads to the fixed fallback.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(42), QStringLiteral("Unbekannter Fehler"));
}

TEST(FriendlyAuthErrorTest, FailuresOfOurIdentityLayerCarryTheIdentifiersTheRowsLookFor) {
  // The message itself contains no fragment, so the match must come from the class name in the
  // error's text.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(GoogleSignInException(QStringLiteral("revoking the grant failed"))),
            kGoogleNotSetUp);
  // Here the provider id supplies the match, because the message alone would fit no row. The Apple
  // case below works the same way.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(
                ProviderSignInError(kGoogleProviderId, QStringLiteral("the token endpoint refused the code (x)"))),
            kGoogleNotSetUp);
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(
                ProviderSignInError(kAppleProviderId, QStringLiteral("no OAuth client id is set up"))),
            kAppleNotSetUp);
  // Both the id and the cancellation are in the text, and the cancellation is tested earlier.
  EXPECT_EQ(FerrolynAuthServiceProbe::friendly(ProviderSignInError(
                kGoogleProviderId, QStringLiteral("sign-in canceled: no answer from the browser within 300 s"))),
            kCanceled);

  try {
    GoogleServiceInfo::read(QStringLiteral("/nonexistent/GoogleService-Info.plist"));
    // Reached only if read returns; without it a missing exception would let the test pass
    // unnoticed.
    FAIL() << "reading a missing file must fail";
  } catch (const GoogleServiceInfoError& error) {
    // The error's text has to name the plist file, as that fragment selects the configuration
    // message.
    EXPECT_EQ(FerrolynAuthServiceProbe::friendly(error), kNotConfigured);
  }
}

}  // namespace
