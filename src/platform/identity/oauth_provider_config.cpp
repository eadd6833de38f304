/*
 * Builds the sign-in configuration for a provider id. Client ids and endpoints are looked up in
 * the environment first, then fall back to the plist value or the provider's standard URL. A
 * rejected URL, an unknown provider or a missing client id throws, so a returned configuration has
 * a client id.
 */
#include "platform/identity/oauth_provider_config.h"

#include <QHostAddress>

#include "platform/identity/google_service_info.h"
#include "platform/identity/identity_provider.h"

namespace {

bool isLoopbackHost(const QString& host) {
  if (host == u"localhost") return true;
  QHostAddress address;
  return address.setAddress(host) && address.isLoopback();
}

// The provider's endpoint, or the replacement named by `variable`.
QUrl endpoint(const QString& providerId, const QProcessEnvironment& environment, const QString& variable,
              const QString& standard) {
  const QString configured = environment.value(variable);
  // A variable set to nothing counts as unset.
  if (configured.isEmpty()) return QUrl(standard);
  // StrictMode makes a malformed replacement invalid where the tolerant mode would try to repair
  // it.
  const QUrl url(configured, QUrl::StrictMode);
  // The token request carries the code and the verifier, so plain http is accepted just for this
  // machine.
  const bool allowed =
      url.isValid() && (url.scheme() == u"https" || (url.scheme() == u"http" && isLoopbackHost(url.host())));
  if (!allowed) throw ProviderSignInError(providerId, variable + QStringLiteral(" must be an https URL"));
  return url;
}

QString clientId(const GoogleServiceInfo& info, const QProcessEnvironment& environment, const QString& variable,
                 const QString& plistKey) {
  const QString configured = environment.value(variable);
  // Gives an empty text when neither source has a value; the caller checks for that once the
  // provider is chosen.
  return configured.isEmpty() ? info.value(plistKey).value_or(QString()) : configured;
}

}  // namespace

OAuthProviderConfig oauthProviderConfig(const QString& providerId, const GoogleServiceInfo& info,
                                        const QProcessEnvironment& environment) {
  OAuthProviderConfig config;
  config.providerId = providerId;
  if (providerId == kGoogleProviderId) {
    config.clientId = clientId(info, environment, QStringLiteral("FERROLYN_GOOGLE_CLIENT_ID"), QStringLiteral("CLIENT_ID"));
    config.authorizationEndpoint = endpoint(providerId, environment, QStringLiteral("FERROLYN_GOOGLE_AUTHORIZATION_URL"),
                                            QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth"));
    config.tokenEndpoint = endpoint(providerId, environment, QStringLiteral("FERROLYN_GOOGLE_TOKEN_URL"),
                                    QStringLiteral("https://oauth2.googleapis.com/token"));
    config.revocationEndpoint = endpoint(providerId, environment, QStringLiteral("FERROLYN_GOOGLE_REVOCATION_URL"),
                                         QStringLiteral("https://oauth2.googleapis.com/revoke"));
    // OpenID Connect issues an ID token when "openid" is asked for, and the code exchange fails
    // without one.
    config.baseScopes = {QStringLiteral("openid")};
  } else if (providerId == kAppleProviderId) {
    // No base scopes are set in this branch, so the scope is just what the caller asks for.
    config.clientId = clientId(info, environment, QStringLiteral("FERROLYN_APPLE_CLIENT_ID"), QStringLiteral("BUNDLE_ID"));
    config.authorizationEndpoint = endpoint(providerId, environment, QStringLiteral("FERROLYN_APPLE_AUTHORIZATION_URL"),
                                            QStringLiteral("https://appleid.apple.com/auth/authorize"));
    config.tokenEndpoint = endpoint(providerId, environment, QStringLiteral("FERROLYN_APPLE_TOKEN_URL"),
                                    QStringLiteral("https://appleid.apple.com/auth/token"));
    // Apple sends name and e-mail only with a form POST to the redirect.
    config.responseMode = QStringLiteral("form_post");
  } else {
    throw ProviderSignInError(providerId, QStringLiteral("sign-in with this provider is not supported"));
  }
  if (config.clientId.isEmpty()) throw ProviderSignInError(providerId, QStringLiteral("no OAuth client id is set up"));
  return config;
}
