/*
 * Answers the authorise, token and revoke requests of a sign-in under test, and plays the browser
 * that carries the user between them. authorize() stores a one-time code with the client id,
 * redirect address and challenge it came with; token() looks that code up, compares all three and
 * issues tokens; revoke() takes an access token out of the live set. The test's setters and the
 * request handlers share this state, so both take mutex_. FakeBrowser reads the page that
 * authorize() produces and passes its result to the client's loopback address.
 */
#include "support/fake_oauth_server.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QUuid>

namespace {

using Form = std::map<std::string, std::string>;

// Turns '+' into a space before percent-decoding, so an encoded plus survives: "a+b%2Bc" becomes
// "a b+c". When a name occurs twice, emplace keeps the first value.
Form formValues(const std::string& encoded) {
  Form values;
  QUrlQuery query(QString::fromStdString(encoded).replace(u'+', u' '));
  for (const auto& [name, value] : query.queryItems(QUrl::FullyDecoded)) {
    values.emplace(name.toStdString(), value.toStdString());
  }
  return values;
}

// JWT parts and PKCE challenges both use the URL-safe alphabet without '=' padding; a 32-byte
// SHA-256 hash gives 43 characters.
std::string base64Url(const QByteArray& bytes) {
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// The random UUID keeps codes and tokens distinct, so a new one does not replace an entry in the
// map or set that holds them.
std::string fresh(const char* prefix) {
  return prefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

ScriptedAnswer page(int status, const std::string& html) {
  return ScriptedAnswer::text(status, "<!doctype html><html><body>" + html + "</body></html>", "text/html; charset=utf-8");
}

// Keeps a query that the address already has and appends the items. Values are percent-encoded
// first, because QUrlQuery would take a raw '&' or '%' as syntax: "a&b" goes in as "a%26b".
std::string withQuery(const std::string& uri, const std::vector<std::pair<QString, QString>>& items) {
  QUrl url(QString::fromStdString(uri));
  QUrlQuery query(url);
  for (const auto& [name, value] : items) query.addQueryItem(name, QString::fromLatin1(QUrl::toPercentEncoding(value)));
  url.setQuery(query);
  return url.toString(QUrl::FullyEncoded).toStdString();
}

// Kept-alive connections would hold up the server's end by seconds.
ScriptedAnswer closing(ScriptedAnswer answer) {
  answer.headers.emplace_back("Connection", "close");
  return answer;
}

}  // namespace

FakeOAuthServer::FakeOAuthServer() {
  http_.handle("GET", "/authorize", [this](const RecordedRequest& r) { return closing(authorize(r)); });
  http_.handle("POST", "/token", [this](const RecordedRequest& r) { return closing(token(r)); });
  http_.handle("POST", "/revoke", [this](const RecordedRequest& r) { return closing(revoke(r)); });
}

void FakeOAuthServer::setAccount(Account account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void FakeOAuthServer::setUserAction(UserAction action) {
  std::lock_guard lock(mutex_);
  action_ = action;
}

// The provider string lands in the middle of each variable name, so several providers can point
// here from one environment.
void FakeOAuthServer::configure(QProcessEnvironment& environment, const QString& provider,
                                const QString& clientId) const {
  const QString prefix = QStringLiteral("FERROLYN_") + provider + u'_';
  environment.insert(prefix + QStringLiteral("CLIENT_ID"), clientId);
  environment.insert(prefix + QStringLiteral("AUTHORIZATION_URL"), authorizationUrl());
  environment.insert(prefix + QStringLiteral("TOKEN_URL"), tokenUrl());
  environment.insert(prefix + QStringLiteral("REVOCATION_URL"), revocationUrl());
}

// Returns a copy made under the lock, so the caller can walk it while requests go on changing the
// set.
std::set<std::string> FakeOAuthServer::liveAccessTokens() const {
  std::lock_guard lock(mutex_);
  return liveAccessTokens_;
}

std::vector<std::string> FakeOAuthServer::revokedTokens() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}

ScriptedAnswer FakeOAuthServer::authorize(const RecordedRequest& request) {
  Form q = formValues(request.query);
  // Indexing the map yields an empty string for a missing parameter, so absent and empty ones are
  // refused alike. rfind with position 0 is a prefix test: the redirect address must be a loopback
  // one with a port.
  const bool wellFormed = q["response_type"] == "code" && !q["client_id"].empty() &&
                          q["redirect_uri"].rfind("http://127.0.0.1:", 0) == 0 && !q["state"].empty() &&
                          q["code_challenge_method"] == "S256" && !q["code_challenge"].empty();
  if (!wellFormed) return page(400, "<h1>invalid_request</h1>");

  std::lock_guard lock(mutex_);
  // This page has no form, which FakeBrowser::start takes as the user leaving: no loopback visit
  // follows and no code is stored.
  if (action_ == UserAction::Close) return page(200, "<h1>Sign in</h1><p>Choose an account</p>");
  // The state goes back on denial as well as approval, so the client can match either answer to
  // its request.
  std::vector<std::pair<QString, QString>> answer{{QStringLiteral("state"), QString::fromStdString(q["state"])}};
  if (action_ == UserAction::Deny) {
    answer.emplace_back(QStringLiteral("error"), QStringLiteral("access_denied"));
  } else {
    const std::string code = fresh("code-");
    // Ties the code to this request; token() accepts it only with the same client id and redirect
    // address and a verifier that hashes to this challenge.
    codes_[code] = PendingCode{q["client_id"], q["redirect_uri"], q["code_challenge"]};
    answer.emplace_back(QStringLiteral("code"), QString::fromStdString(code));
  }
  // The form's attribute order and quoting must stay in step with the two patterns in
  // FakeBrowser::start, which find the fields by exact text.
  if (q["response_mode"] == "form_post") {
    std::string form = "<form method=\"post\" action=\"" + q["redirect_uri"] + "\">";
    for (const auto& [name, value] : answer) {
      form += "<input type=\"hidden\" name=\"" + name.toStdString() + "\" value=\"" + value.toStdString() + "\">";
    }
    return page(200, form + "</form>");
  }
  ScriptedAnswer redirect = page(302, "");
  redirect.headers.emplace_back("Location", withQuery(q["redirect_uri"], answer));
  return redirect;
}

ScriptedAnswer FakeOAuthServer::token(const RecordedRequest& request) {
  Form f = formValues(request.body);
  std::lock_guard lock(mutex_);
  auto pending = codes_.find(f["code"]);
  const auto refuse = [] { return ScriptedAnswer::json(400, Json{{"error", "invalid_grant"}}); };
  if (f["grant_type"] != "authorization_code" || pending == codes_.end()) return refuse();
  // Copied because the erase below destroys the map entry. The code is spent before the checks, so
  // a wrong verifier also uses it up.
  const PendingCode expected = pending->second;
  codes_.erase(pending);  // a code is good for one exchange only
  // PKCE's S256 method: the base64url SHA-256 of the verifier must equal the challenge sent to
  // authorize().
  const std::string challenge =
      base64Url(QCryptographicHash::hash(QByteArray::fromStdString(f["code_verifier"]), QCryptographicHash::Sha256));
  if (f["redirect_uri"] != expected.redirectUri || f["client_id"] != expected.clientId ||
      challenge != expected.challenge) {
    return refuse();
  }
  const std::string accessToken = fresh("access-");
  liveAccessTokens_.insert(accessToken);
  return ScriptedAnswer::json(200, Json{{"access_token", accessToken},
                                        {"token_type", "Bearer"},
                                        {"expires_in", 3599},
                                        {"id_token", idToken(expected.clientId)}});
}

ScriptedAnswer FakeOAuthServer::revoke(const RecordedRequest& request) {
  Form f = formValues(request.body);
  std::lock_guard lock(mutex_);
  // erase returns 0 for an unknown token and also for one already revoked, so a second revocation
  // gets 400 and is not recorded.
  if (liveAccessTokens_.erase(f["token"]) == 0) return ScriptedAnswer::json(400, Json{{"error", "invalid_token"}});
  revoked_.push_back(f["token"]);
  return ScriptedAnswer::json(200, Json::object());
}

// Reads account_ without locking: the caller must hold mutex_, as token() does, and locking it
// again here would deadlock.
std::string FakeOAuthServer::idToken(const std::string& clientId) const {
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  const Json header{{"alg", "none"}, {"typ", "JWT"}};
  const Json claims{{"iss", http_.baseUrl().toStdString()},
                    {"aud", clientId},
                    {"sub", account_.subject},
                    {"email", account_.email},
                    {"email_verified", true},
                    {"name", account_.name},
                    {"iat", now},
                    {"exp", now + 3600}};
  // An unsigned JWT still has three parts, so the text ends in a dot with an empty signature after
  // it.
  return base64Url(QByteArray::fromStdString(header.dump())) + '.' + base64Url(QByteArray::fromStdString(claims.dump())) +
         '.';
}

// An empty body means GET, anything else a form POST. An HttpError leaves status 0 and an empty
// page, so a refused connection is a result the test can inspect, not a failure of the browser.
Task<FakeBrowser::Visit> FakeBrowser::visit(QUrl url, QByteArray formBody) {
  Visit visit{url, 0, {}};
  try {
    HttpResponse response;
    if (formBody.isEmpty()) {
      response = co_await http_.get(url);
    } else {
      response = co_await http_.post(url, formBody, "application/x-www-form-urlencoded");
    }
    visit.status = response.statusCode;
    visit.page = response.text();
  } catch (const HttpError&) {
  }
  co_return visit;
}

Task<void> FakeBrowser::start(QString target) {
  openedPages.emplace_back(target);
  const HttpResponse page = co_await http_.get(QUrl(target));
  QUrl redirect;
  QByteArray form;
  // Relies on the HTTP client handing back the 302 itself; the redirect is followed below, where
  // the visit can be recorded.
  if (page.statusCode == 302) {
    redirect = QUrl(QString::fromLatin1(page.header("Location").value_or(QByteArray())));
  } else {
    // A form that posts itself to the loopback address.
    static const QRegularExpression action(QStringLiteral("<form method=\"post\" action=\"([^\"]+)\">"));
    // The value may be empty, the name may not.
    static const QRegularExpression input(QStringLiteral("name=\"([^\"]+)\" value=\"([^\"]*)\""));
    const QString html = page.text();
    const auto match = action.match(html);
    if (!match.hasMatch()) co_return;  // the user looks at the page and closes it
    redirect = QUrl(match.captured(1));
    QUrlQuery fields;
    for (auto it = input.globalMatch(html); it.hasNext();) {
      const auto field = it.next();
      fields.addQueryItem(field.captured(1), QString::fromLatin1(QUrl::toPercentEncoding(field.captured(2))));
    }
    // A non-empty form makes visit() post it, so the fields travel in the body and not in the
    // address.
    form = fields.query(QUrl::FullyEncoded).toLatin1();
  }
  // The forged visit is awaited first, so it comes before the real one in loopbackVisits, and the
  // real one shows whether the listener still answers afterwards.
  if (forgeStateFirst) {
    QUrl forged = redirect;
    forged.setQuery(QStringLiteral("state=forged&code=forged-code"));
    loopbackVisits.push_back(co_await visit(forged));
  }
  // Set before the visit is awaited, so it is there even while the listener has yet to answer.
  // After a form post it holds just the form's address, without the posted fields.
  lastRedirect = redirect;
  loopbackVisits.push_back(co_await visit(redirect, form));
}
