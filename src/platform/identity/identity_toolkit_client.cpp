/*
 * Talks to the REST services behind sign-in: account methods are sent as JSON, the token refresh
 * as a form. Each operation builds a body and passes it through call, and the answers that matter
 * to the caller become IdentityTokens or an IdentityAccount. call turns transport and HTTP
 * failures into IdentityAuthError; for this, every operation also hands it the password or token
 * it sends, to be blanked from the error text. No session is kept here: tokens come in as
 * arguments and go out as results.
 */
#include "platform/identity/identity_toolkit_client.h"

#include <QUrlQuery>

#include "platform/http_client.h"
#include "platform/identity/identity_error_codes.h"
#include "platform/identity/identity_provider.h"
#include "platform/transport_security.h"

namespace {

QString text(const Json& object, std::string_view key) { return jsonText(object, key).value_or(QString()); }

// Missing members become empty texts and a lifetime of 0 instead of an error. With 0 the token
// counts as due for renewal at the next getIdToken.
IdentityTokens tokensFrom(const Json& answer) {
  return IdentityTokens{text(answer, "localId"), text(answer, "idToken"), text(answer, "refreshToken"),
                        jsonIntMember(answer, "expiresIn", 0)};
}

// Makes an empty text count as absent, so that an account without an e-mail address or name holds
// none, and toStoredJson leaves that member out.
std::optional<QString> nonEmptyText(const Json& object, std::string_view key) {
  auto value = jsonText(object, key);
  if (value && value->isEmpty()) return std::nullopt;
  return value;
}

// Bodies are built outside the coroutines: GCC 12 cannot keep string
// literals of a braced initialiser in a coroutine frame.
Json passwordBody(const QString& email, const QString& password) {
  return Json{{"email", email.toStdString()}, {"password", password.toStdString()}, {"returnSecureToken", true}};
}

Json idpBody(const QString& providerId, const QString& providerIdToken, const QString& requestUri) {
  // postBody is itself a form inside the JSON, so an unescaped "&" in a token would start a new
  // field. Both values go into one arg call: "a+b" is encoded as "a%2Bb", and a second, chained
  // arg would take the "%2" in it for its own place marker.
  const QString postBody = QStringLiteral("id_token=%1&providerId=%2")
                               .arg(QString::fromLatin1(QUrl::toPercentEncoding(providerIdToken)),
                                    QString::fromLatin1(QUrl::toPercentEncoding(providerId)));
  return Json{{"postBody", postBody.toStdString()}, {"requestUri", requestUri.toStdString()}, {"returnSecureToken", true}};
}

// No new tokens are asked for here, so the user goes on with the ones already held.
Json displayNameBody(const QString& idToken, const QString& displayName) {
  return Json{{"idToken", idToken.toStdString()}, {"displayName", displayName.toStdString()}, {"returnSecureToken", false}};
}

Json idTokenBody(const QString& idToken) { return Json{{"idToken", idToken.toStdString()}}; }

QStringList secretList(const QString& secret) { return QStringList{secret}; }

// Yields an object in every case, because call looks up members in it and that throws on other
// JSON types. An HTML error page thus ends as kInternalError with its HTTP status, not as a JSON
// exception.
Json parseObject(const QByteArray& body) {
  try {
    Json value = parseJson(std::string_view(body.constData(), body.size()));
    if (value.is_object()) return value;
  } catch (const Json::exception&) {
  }
  return Json::object();
}

}  // namespace

// A host that is not on this machine is dropped, and the empty emulatorHost_ makes both URL
// methods use the real https services.
IdentityToolkitClient::IdentityToolkitClient(std::shared_ptr<HttpClient> http, QString apiKey, QString emulatorHost)
    : http_(std::move(http)),
      apiKey_(std::move(apiKey)),
      // The emulator takes any password and signs nothing: only one on this
      // machine may stand in for the real service.
      emulatorHost_(isLoopbackHostAndPort(emulatorHost) ? std::move(emulatorHost) : QString()) {}

QUrl IdentityToolkitClient::identityToolkitUrl(const QString& method) const {
  // Under the emulator the service's host name becomes the first part of the path, and the
  // connection is plain http, which the loopback test in the constructor confines to this machine.
  const QString base = emulatorHost_.isEmpty()
                           ? QStringLiteral("https://identitytoolkit.googleapis.com")
                           : QStringLiteral("http://%1/identitytoolkit.googleapis.com").arg(emulatorHost_);
  QUrl url(base + QStringLiteral("/v1/accounts:") + method);
  url.setQuery(QUrlQuery{{QStringLiteral("key"), apiKey_}});
  return url;
}

QUrl IdentityToolkitClient::secureTokenUrl() const {
  const QString base = emulatorHost_.isEmpty() ? QStringLiteral("https://securetoken.googleapis.com")
                                               : QStringLiteral("http://%1/securetoken.googleapis.com").arg(emulatorHost_);
  QUrl url(base + QStringLiteral("/v1/token"));
  url.setQuery(QUrlQuery{{QStringLiteral("key"), apiKey_}});
  return url;
}

Task<Json> IdentityToolkitClient::call(QUrl url, QByteArray body, QByteArray contentType, QStringList secrets) {
  HttpResponse response;
  try {
    response = co_await http_->post(url, body, contentType);
  } catch (const HttpError& error) {
    // This code is not among those of endsUserSession, so a refresh without a network fails but
    // leaves the user signed in.
    throw IdentityAuthError(identity_error_code::kNetworkRequestFailed, QString::fromUtf8(error.what()));
  }
  Json answer = parseObject(response.body);
  if (!response.isSuccess()) {
    const Json error = answer.value("error", Json::object());
    // The error may be an object with a message or a bare string, which is then the message
    // itself. An object whose message is "EMAIL_EXISTS" ends as kEmailAlreadyInUse; with neither
    // form only the HTTP status is left to report.
    const auto message = error.is_string() ? std::optional(jsonTextForm(error)) : jsonText(error, "message");
    if (!message) {
      throw IdentityAuthError(identity_error_code::kInternalError,
                              QStringLiteral("identity service answered HTTP %1").arg(response.statusCode));
    }
    throw identityAuthErrorFromRestMessage(*message, secrets);
  }
  co_return answer;
}

Task<Json> IdentityToolkitClient::callJson(const char* method, Json body, QStringList secrets) {
  const std::string text = body.dump();
  co_return co_await call(identityToolkitUrl(QString::fromLatin1(method)), QByteArray::fromStdString(text), "application/json", secrets);
}

Task<IdentityTokens> IdentityToolkitClient::signUp(QString email, QString password) {
  // passwordBody asks for tokens, so creating an account also signs the user in, without a second
  // call.
  co_return tokensFrom(co_await callJson("signUp", passwordBody(email, password), secretList(password)));
}

Task<IdentityTokens> IdentityToolkitClient::signInWithPassword(QString email, QString password) {
  co_return tokensFrom(co_await callJson("signInWithPassword", passwordBody(email, password), secretList(password)));
}

Task<IdentityTokens> IdentityToolkitClient::signInWithIdp(QString providerId, QString providerIdToken,
                                                          QString requestUri) {
  const Json answer = co_await callJson("signInWithIdp", idpBody(providerId, providerIdToken, requestUri),
                                        secretList(providerIdToken));
  // The e-mail address belongs to an account that signs in another way.
  if (jsonFlag(answer, "needConfirmation")) {
    throw IdentityAuthError(identity_error_code::kAccountExistsWithDifferentCredential,
                            providerId + QStringLiteral(": an account with this e-mail address already exists"));
  }
  co_return tokensFrom(answer);
}

Task<void> IdentityToolkitClient::updateDisplayName(QString idToken, QString displayName) {
  // The answer is dropped; FirebaseUser sets the new name in its own account data once this
  // returns without throwing.
  co_await callJson("update", displayNameBody(idToken, displayName), secretList(idToken));
}

Task<IdentityAccount> IdentityToolkitClient::lookup(QString idToken) {
  const Json answer = co_await callJson("lookup", idTokenBody(idToken), secretList(idToken));
  const auto users = answer.find("users");
  // The emptiness test must come before front, which is undefined on an empty array. The code
  // thrown is one that makes reload end the session.
  if (users == answer.end() || !users->is_array() || users->empty()) {
    throw IdentityAuthError(identity_error_code::kUserNotFound, QStringLiteral("no account for this user"));
  }
  const Json& user = users->front();
  co_return IdentityAccount{text(user, "localId"), nonEmptyText(user, "email"), nonEmptyText(user, "displayName"),
                            jsonFlag(user, "emailVerified")};
}

Task<IdentityTokens> IdentityToolkitClient::refresh(QString refreshToken) {
  // This endpoint takes a form, so the body bypasses callJson. The token is percent-encoded
  // because a form reads a plain "+" as a space.
  const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(refreshToken);
  const Json answer = co_await call(secureTokenUrl(), body, "application/x-www-form-urlencoded", secretList(refreshToken));
  // The member names differ from those of the account methods (user_id for localId, id_token for
  // idToken), so tokensFrom does not fit. A missing refresh_token becomes empty, which getIdToken
  // takes as keeping the old one.
  co_return IdentityTokens{text(answer, "user_id"), text(answer, "id_token"), text(answer, "refresh_token"),
                           jsonIntMember(answer, "expires_in", 0)};
}
