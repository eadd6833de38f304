/*
 * Turns the REST service's error texts into IdentityAuthError objects with the codes that the
 * identity code compares. A message is split into code and description, the code is translated,
 * and the secrets are blanked from the description; endsUserSession then works on the translated
 * codes.
 */
#include "platform/identity/identity_error_codes.h"

#include <QHash>

namespace {

const QHash<QString, QString>& restCodes() {
  using namespace identity_error_code;
  // Several REST codes may share one result: INVALID_REFRESH_TOKEN and INVALID_ID_TOKEN both
  // become kInvalidUserToken, so endsUserSession covers the two with one comparison.
  static const QHash<QString, QString> table{
      {QStringLiteral("EMAIL_EXISTS"), kEmailAlreadyInUse},
      {QStringLiteral("INVALID_EMAIL"), kInvalidEmail},
      {QStringLiteral("WEAK_PASSWORD"), kWeakPassword},
      {QStringLiteral("USER_DISABLED"), kUserDisabled},
      {QStringLiteral("EMAIL_NOT_FOUND"), kUserNotFound},
      {QStringLiteral("USER_NOT_FOUND"), kUserNotFound},
      {QStringLiteral("INVALID_PASSWORD"), kWrongPassword},
      {QStringLiteral("INVALID_LOGIN_CREDENTIALS"), kInvalidCredential},
      {QStringLiteral("INVALID_IDP_RESPONSE"), kInvalidCredential},
      {QStringLiteral("TOO_MANY_ATTEMPTS_TRY_LATER"), kTooManyRequests},
      {QStringLiteral("OPERATION_NOT_ALLOWED"), kOperationNotAllowed},
      {QStringLiteral("PASSWORD_LOGIN_DISABLED"), kOperationNotAllowed},
      {QStringLiteral("TOKEN_EXPIRED"), kUserTokenExpired},
      {QStringLiteral("INVALID_REFRESH_TOKEN"), kInvalidUserToken},
      {QStringLiteral("INVALID_ID_TOKEN"), kInvalidUserToken},
  };
  return table;
}

}  // namespace

QString identityErrorCodeFor(const QString& restCode) {
  auto it = restCodes().constFind(restCode);
  if (it != restCodes().constEnd()) return *it;
  return restCode.toLower().replace(u'_', u'-');
}

IdentityAuthError identityAuthErrorFromRestMessage(const QString& message, const QStringList& secrets) {
  const qsizetype separator = message.indexOf(QStringLiteral(" : "));
  const QString restCode = (separator < 0 ? message : message.left(separator)).trimmed();
  // "WEAK_PASSWORD : Too short" gives the code WEAK_PASSWORD and the description "Too short".
  // Without a separator the code serves as the description too.
  QString description = separator < 0 ? restCode : message.mid(separator + 3).trimmed();
  for (const QString& secret : secrets) {
    // An empty text matches at every position and would scatter the mark through the description,
    // hence the test.
    if (!secret.isEmpty()) description.replace(secret, QStringLiteral("…"));
  }
  return IdentityAuthError(identityErrorCodeFor(restCode), description);
}

bool endsUserSession(const IdentityAuthError& error) {
  using namespace identity_error_code;
  // kWrongPassword and kInvalidCredential are left out: they turn down a sign-in attempt and say
  // nothing about the session already held.
  return error.code() == kUserTokenExpired || error.code() == kInvalidUserToken ||
         error.code() == kUserDisabled || error.code() == kUserNotFound;
}
