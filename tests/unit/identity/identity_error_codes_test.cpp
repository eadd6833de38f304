/*
 * Checks the translation of error messages from the identity REST service into the application's
 * own codes and texts, and which of these errors end a user's session. Each test feeds raw message
 * text, plus a list of secrets to hide, into the same conversion function and inspects the
 * resulting exception. The session test passes such exceptions on to the predicate that decides
 * whether the user stays signed in.
 */
#include <gtest/gtest.h>

#include "platform/identity/identity_error_codes.h"

namespace {

// One row of the mapping table: the raw service message, the code expected from it, and the text
// expected after the bracketed code.
struct RestCase {
  const char* message;
  const char* code;
  const char* description;
};

TEST(IdentityErrorCodesTest, MapsTheServiceCodesToOurs) {
  const RestCase cases[] = {
      {"EMAIL_EXISTS", "email-already-in-use", "EMAIL_EXISTS"},
      {"INVALID_PASSWORD", "wrong-password", "INVALID_PASSWORD"},
      {"EMAIL_NOT_FOUND", "user-not-found", "EMAIL_NOT_FOUND"},
      {"INVALID_LOGIN_CREDENTIALS", "invalid-credential", "INVALID_LOGIN_CREDENTIALS"},
      {"USER_DISABLED", "user-disabled", "USER_DISABLED"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER : Too many unsuccessful login attempts.", "too-many-requests",
       "Too many unsuccessful login attempts."},
      {"OPERATION_NOT_ALLOWED", "operation-not-allowed", "OPERATION_NOT_ALLOWED"},
      {"WEAK_PASSWORD : Password should be at least 6 characters", "weak-password",
       "Password should be at least 6 characters"},
      {"INVALID_EMAIL", "invalid-email", "INVALID_EMAIL"},
      {"INVALID_REFRESH_TOKEN", "invalid-user-token", "INVALID_REFRESH_TOKEN"},
      {"TOKEN_EXPIRED", "user-token-expired", "TOKEN_EXPIRED"},
      {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", "credential-too-old-login-again", "CREDENTIAL_TOO_OLD_LOGIN_AGAIN"},
  };
  // Two shapes occur in the table: a bare code, which doubles as its own description, and "CODE :
  // text", where only the text is kept. The last row has no special name of its own and shows the
  // code lowercased with hyphens.
  for (const auto& c : cases) {
    const IdentityAuthError error = identityAuthErrorFromRestMessage(QString::fromUtf8(c.message), {});
    EXPECT_EQ(error.code(), QString::fromUtf8(c.code)) << c.message;
    // For "WEAK_PASSWORD : Password should be at least 6 characters" the full text is
    // "[weak-password] Password should be at least 6 characters".
    EXPECT_EQ(std::string(error.what()), "[" + std::string(c.code) + "] " + c.description) << c.message;
  }
}

TEST(IdentityErrorCodesTest, BlanksEchoedSecretsFromTheDescription) {
  const QString token = QStringLiteral("eyJhbGciOiJub25lIn0.secret-claims.");
  // The token is listed next to a null string, so an absent secret must not disturb the rest of
  // the message.
  const IdentityAuthError error = identityAuthErrorFromRestMessage(
      QStringLiteral("INVALID_IDP_RESPONSE : Unable to parse id_token: ") + token + QStringLiteral(" ((fake))"),
      {QString(), token});
  EXPECT_EQ(error.code(), QStringLiteral("invalid-credential"));
  EXPECT_EQ(QString::fromUtf8(error.what()).indexOf(QStringLiteral("secret-claims")), -1) << error.what();
  // The ellipsis stands exactly where the token was, and the words before it survive, so the
  // message remains useful for diagnosis.
  EXPECT_TRUE(QString::fromUtf8(error.what()).contains(QStringLiteral("Unable to parse id_token: …")));
}

TEST(IdentityErrorCodesTest, OnlyRefusedTokensAndGoneAccountsEndTheSession) {
  EXPECT_TRUE(endsUserSession(identityAuthErrorFromRestMessage(QStringLiteral("INVALID_REFRESH_TOKEN"), {})));
  EXPECT_TRUE(endsUserSession(identityAuthErrorFromRestMessage(QStringLiteral("TOKEN_EXPIRED"), {})));
  EXPECT_TRUE(endsUserSession(identityAuthErrorFromRestMessage(QStringLiteral("USER_DISABLED"), {})));
  EXPECT_TRUE(endsUserSession(identityAuthErrorFromRestMessage(QStringLiteral("USER_NOT_FOUND"), {})));
  // Built directly instead of from a service message: being offline says nothing about whether the
  // refresh token is still valid, so the session must survive it. The same goes for rate limiting
  // below.
  EXPECT_FALSE(endsUserSession(IdentityAuthError(QStringLiteral("network-request-failed"), QStringLiteral("down"))));
  EXPECT_FALSE(endsUserSession(identityAuthErrorFromRestMessage(QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"), {})));
}

}  // namespace
