#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <stdexcept>

class GoogleServiceInfo;

// A failure of a federated provider's sign-in in our own layer; the text
// starts with the provider's id ("google.com: ...", "apple.com: ...").
class ProviderSignInError : public std::runtime_error {
 public:
  ProviderSignInError(const QString& providerId, const QString& detail)
      : std::runtime_error((providerId + QStringLiteral(": ") + detail).toStdString()) {}
};

// Where and as whom the browser sign-in of one provider runs.
struct OAuthProviderConfig {
  QString providerId;
  QUrl authorizationEndpoint;
  QUrl tokenEndpoint;
  QUrl revocationEndpoint;  // empty when the provider has none
  QString clientId;
  QStringList baseScopes;  // asked for besides the caller's scopes
  QString responseMode;    // empty for the default (query)
};

// The configuration of "google.com" (client id: FERROLYN_GOOGLE_CLIENT_ID,
// else the plist's CLIENT_ID) or "apple.com" (FERROLYN_APPLE_CLIENT_ID,
// else the plist's BUNDLE_ID). Endpoints are the providers' own unless
// FERROLYN_<GOOGLE|APPLE>_<AUTHORIZATION|TOKEN|REVOCATION>_URL replaces
// them; a replacement must be https, or http on a loopback host. Fails
// with a ProviderSignInError.
OAuthProviderConfig oauthProviderConfig(const QString& providerId, const GoogleServiceInfo& info,
                                        const QProcessEnvironment& environment);
