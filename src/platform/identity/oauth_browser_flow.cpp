/*
 * Signs a user in through the system browser in one coroutine. It makes the PKCE pair and a random
 * state, starts the listener, builds the provider's URL around the listener's address, waits for
 * the code and trades it for tokens. The order matters, since the port in the redirect address
 * exists only after the listener has started. State, redirect address and verifier are made once,
 * and the later steps use the same values.
 */
#include "platform/identity/oauth_browser_flow.h"

#include <QUrlQuery>

#include "core/json.h"
#include "platform/http_client.h"
#include "platform/identity/identity_error_codes.h"
#include "platform/identity/loopback_redirect_listener.h"
#include "platform/identity/pkce.h"
#include "platform/open_command.h"

namespace {

using FormFields = std::vector<std::pair<QString, QString>>;

QByteArray formEncode(const FormFields& fields) {
  // Escapes '&', '=' and spaces within names and values, so "openid email" becomes
  // "openid%20email". The result serves both as a URL query and as a form body.
  QByteArray body;
  for (const auto& [name, value] : fields) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
  }
  return body;
}

QUrl authorizationUrl(const OAuthProviderConfig& config, const QStringList& scopes, const QString& redirectUri,
                      const QString& state, const PkcePair& pkce) {
  // The provider's own scopes come first and repeats are dropped: base "openid" with "email" and
  // "openid" asked for gives "openid email".
  QStringList allScopes = config.baseScopes;
  for (const QString& scope : scopes) {
    if (!allScopes.contains(scope)) allScopes << scope;
  }
  FormFields fields{{QStringLiteral("response_type"), QStringLiteral("code")},
                    {QStringLiteral("client_id"), config.clientId},
                    {QStringLiteral("redirect_uri"), redirectUri},
                    {QStringLiteral("scope"), allScopes.join(u' ')},
                    {QStringLiteral("state"), state},
                    {QStringLiteral("code_challenge"), pkce.challenge},
                    {QStringLiteral("code_challenge_method"), QStringLiteral("S256")}};
  if (!config.responseMode.isEmpty()) fields.emplace_back(QStringLiteral("response_mode"), config.responseMode);

  QUrl url = config.authorizationEndpoint;
  // A query already in the endpoint is kept and ours is appended. Everything is percent-encoded by
  // now, so StrictMode has it taken as written.
  QByteArray query = url.query(QUrl::FullyEncoded).toLatin1();
  if (!query.isEmpty()) query += '&';
  url.setQuery(QString::fromLatin1(query + formEncode(fields)), QUrl::StrictMode);
  return url;
}

// Waits for the code; every failure of the browser side names the provider.
Task<QString> receiveCode(const OAuthProviderConfig& config, LoopbackRedirectListener* listener, OpenCommand* openCommand,
                          QUrl url) {
  try {
    // An answer that arrives while the command is still starting is not lost, as code() also
    // returns an outcome already recorded.
    co_await openCommand->start(url.toString(QUrl::FullyEncoded));
    co_return co_await listener->code();
  } catch (const std::exception& error) {
    // The exception's type is dropped but its text is kept, so "canceled" in the text remains the
    // mark of a canceled sign-in.
    throw ProviderSignInError(config.providerId, QString::fromUtf8(error.what()));
  }
}

QByteArray tokenRequestBody(const OAuthProviderConfig& config, const QString& code, const QString& redirectUri,
                            const QString& verifier) {
  return formEncode({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                     {QStringLiteral("code"), code},
                     {QStringLiteral("redirect_uri"), redirectUri},
                     {QStringLiteral("client_id"), config.clientId},
                     {QStringLiteral("code_verifier"), verifier}});
}

HttpHeaders acceptJson() { return {{"Accept", "application/json"}}; }

Task<OAuthIdentity> exchangeCode(const OAuthProviderConfig& config, HttpClient* http, QString code,
                                 QString redirectUri, QString verifier) {
  // The redirect address repeats the one in the authorization request, and the verifier lets the
  // provider check it against the challenge sent there.
  const QByteArray body = tokenRequestBody(config, code, redirectUri, verifier);
  HttpResponse response;
  try {
    response = co_await http->post(config.tokenEndpoint, body, "application/x-www-form-urlencoded", acceptJson());
  } catch (const HttpError& error) {
    throw IdentityAuthError(identity_error_code::kNetworkRequestFailed,
                            config.providerId + QStringLiteral(" token endpoint: ") + QString::fromUtf8(error.what()));
  }

  // A body that is not JSON raises no error of its own: answer stays at its default and the checks
  // below decide.
  Json answer;
  try {
    answer = parseJson(std::string_view(response.body.constData(), response.body.size()));
  } catch (const Json::exception&) {
  }
  // A 400 with the error "invalid_grant" ends in "(invalid_grant)"; without that field the text
  // says "(HTTP 400)".
  if (!response.isSuccess()) {
    // Only the error code: descriptions may echo what was sent.
    const QString reason = jsonText(answer, "error").value_or(QStringLiteral("HTTP %1").arg(response.statusCode));
    throw ProviderSignInError(config.providerId, QStringLiteral("the token endpoint refused the code (%1)").arg(reason));
  }
  OAuthIdentity identity;
  identity.idToken = jsonText(answer, "id_token").value_or(QString());
  identity.accessToken = jsonText(answer, "access_token").value_or(QString());
  identity.redirectUri = redirectUri;
  if (identity.idToken.isEmpty()) {
    throw ProviderSignInError(config.providerId, QStringLiteral("the token endpoint answered without an ID token"));
  }
  co_return identity;
}

}  // namespace

Task<OAuthIdentity> authorizeInBrowser(OAuthProviderConfig config, QStringList scopes, HttpClient* http,
                                       OpenCommand* openCommand, std::chrono::milliseconds timeLimit,
                                       std::function<void(LoopbackRedirectListener&)> whileWaiting) {
  const PkcePair pkce = makePkcePair();
  const QString state = randomUrlSafeText(32);
  // Lives in this coroutine's frame, so the reference given to whileWaiting must not be used after
  // the task has ended.
  LoopbackRedirectListener listener(state);
  try {
    listener.start(timeLimit);
  } catch (const std::exception& error) {
    throw ProviderSignInError(config.providerId, QString::fromUtf8(error.what()));
  }
  if (whileWaiting) whileWaiting(listener);
  const QString redirectUri = listener.redirectUri();
  const QUrl url = authorizationUrl(config, scopes, redirectUri, state, pkce);
  const QString code = co_await receiveCode(config, &listener, openCommand, url);
  co_return co_await exchangeCode(config, http, code, redirectUri, pkce.verifier);
}
