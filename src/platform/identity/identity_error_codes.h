#pragma once

#include <QString>
#include <QStringList>

#include "platform/identity/identity_provider.h"

// The text codes our identity provider raises, named like Firebase's own.
namespace identity_error_code {
inline const QString kEmailAlreadyInUse = QStringLiteral("email-already-in-use");
inline const QString kInvalidEmail = QStringLiteral("invalid-email");
inline const QString kWeakPassword = QStringLiteral("weak-password");
inline const QString kUserDisabled = QStringLiteral("user-disabled");
inline const QString kUserNotFound = QStringLiteral("user-not-found");
inline const QString kWrongPassword = QStringLiteral("wrong-password");
inline const QString kInvalidCredential = QStringLiteral("invalid-credential");
inline const QString kTooManyRequests = QStringLiteral("too-many-requests");
inline const QString kNetworkRequestFailed = QStringLiteral("network-request-failed");
inline const QString kOperationNotAllowed = QStringLiteral("operation-not-allowed");
inline const QString kUserTokenExpired = QStringLiteral("user-token-expired");
inline const QString kInvalidUserToken = QStringLiteral("invalid-user-token");
inline const QString kAccountExistsWithDifferentCredential = QStringLiteral("account-exists-with-different-credential");
inline const QString kInternalError = QStringLiteral("internal-error");
inline const QString kAppDeleted = QStringLiteral("app-deleted");
}  // namespace identity_error_code

// The code for one of the REST API's error codes ("EMAIL_EXISTS", ...);
// codes without a known counterpart become lower case with dashes.
QString identityErrorCodeFor(const QString& restCode);

// An error from the REST API's message, "CODE" or "CODE : description".
// Every text of `secrets` (tokens, passwords that were sent) is blanked
// from the description, because some answers echo what they were given.
IdentityAuthError identityAuthErrorFromRestMessage(const QString& message, const QStringList& secrets);

// Whether the signed-in user's refresh token is no longer honoured, so
// that the user counts as signed out.
bool endsUserSession(const IdentityAuthError& error);
