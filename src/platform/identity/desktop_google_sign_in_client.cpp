/*
 * Revokes the Google grant that the browser sign-in left in the shared GoogleGrant. initialize()
 * has to succeed first, because it finds the revocation endpoint that disconnect() posts the token
 * to. Configuration errors, failed requests and refusals all leave as GoogleSignInException.
 */
#include "platform/identity/desktop_google_sign_in_client.h"

#include "platform/http_client.h"
#include "platform/identity/google_grant.h"
#include "platform/identity/google_service_info.h"
#include "platform/identity/oauth_provider_config.h"

DesktopGoogleSignInClient::DesktopGoogleSignInClient(std::shared_ptr<HttpClient> http,
                                                     std::shared_ptr<GoogleGrant> grant,
                                                     QProcessEnvironment environment)
    : http_(std::move(http)), grant_(std::move(grant)), environment_(std::move(environment)) {}

Task<void> DesktopGoogleSignInClient::initialize() {
  try {
    const GoogleServiceInfo info = GoogleServiceInfo::read(GoogleServiceInfo::locate(environment_));
    revocationEndpoint_ = oauthProviderConfig(kGoogleProviderId, info, environment_).revocationEndpoint;
  } catch (const std::exception& error) {
    throw GoogleSignInException(QStringLiteral("not configured: ") + QString::fromUtf8(error.what()));
  }
  co_return;
}

Task<void> DesktopGoogleSignInClient::disconnect() {
  // Checked before take(), so that a call made too early does not lose the token.
  if (!revocationEndpoint_) throw GoogleSignInException(QStringLiteral("disconnect before initialize"));
  const std::optional<QString> token = grant_->take();
  // Without a held grant there is nothing to revoke, and that counts as success.
  if (!token) co_return;
  HttpResponse response;
  try {
    // In a form body a bare "+" means a space, so the token is escaped: "a/b+c" is sent as
    // "a%2Fb%2Bc".
    response = co_await http_->post(*revocationEndpoint_, "token=" + QUrl::toPercentEncoding(*token),
                                    "application/x-www-form-urlencoded");
  } catch (const HttpError& error) {
    throw GoogleSignInException(QStringLiteral("revoking the grant failed: ") + QString::fromUtf8(error.what()));
  }
  if (!response.isSuccess()) {
    throw GoogleSignInException(QStringLiteral("Google refused to revoke the grant (HTTP %1)").arg(response.statusCode));
  }
}
