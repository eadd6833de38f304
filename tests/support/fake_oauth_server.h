#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/open_command.h"
#include "support/fake_http_server.h"

// A small OAuth 2.0 authorisation server for the browser sign-in. Its
// authorisation page sends the browser back to the client's loopback
// address with a code (or acts like a user who denies or closes the page);
// its token endpoint checks the code, redirect address, client id and PKCE
// verifier and issues an unsigned ID token that the Auth emulator accepts in
// accounts:signInWithIdp; its revocation endpoint records what it revoked.
class FakeOAuthServer {
 public:
  enum class UserAction { Approve, Deny, Close };

  struct Account {
    std::string subject = "fake-subject-1";
    std::string email = "oauth.user@example.com";
    std::string name = "OAuth User";
  };

  FakeOAuthServer();

  QString authorizationUrl() const { return http_.url(QStringLiteral("/authorize")); }
  QString tokenUrl() const { return http_.url(QStringLiteral("/token")); }
  QString revocationUrl() const { return http_.url(QStringLiteral("/revoke")); }

  void setAccount(Account account);
  void setUserAction(UserAction action);

  // Points a provider ("GOOGLE" or "APPLE") of the identity layer here.
  void configure(QProcessEnvironment& environment, const QString& provider, const QString& clientId) const;

  std::vector<RecordedRequest> authorizationRequests() const { return http_.requestsTo("GET", "/authorize"); }
  std::vector<RecordedRequest> tokenRequests() const { return http_.requestsTo("POST", "/token"); }
  // Access tokens issued and not yet revoked.
  std::set<std::string> liveAccessTokens() const;
  std::vector<std::string> revokedTokens() const;

 private:
  struct PendingCode {
    std::string clientId;
    std::string redirectUri;
    std::string challenge;
  };

  ScriptedAnswer authorize(const RecordedRequest& request);
  ScriptedAnswer token(const RecordedRequest& request);
  ScriptedAnswer revoke(const RecordedRequest& request);
  std::string idToken(const std::string& clientId) const;

  FakeHttpServer http_;
  mutable std::mutex mutex_;
  Account account_;
  UserAction action_ = UserAction::Approve;
  std::map<std::string, PendingCode> codes_;
  std::set<std::string> liveAccessTokens_;
  std::vector<std::string> revoked_;
};

// Plays the system browser for the sign-in: opens the authorisation page,
// follows its redirect (or submits its form) to the loopback address and
// keeps what the loopback listener answered.
class FakeBrowser : public OpenCommand {
 public:
  struct Visit {
    QUrl url;
    int status = 0;  // 0 when the connection was refused
    QString page;
  };

  Task<void> start(QString target) override;
  Task<void> run(QString target) override { return start(std::move(target)); }

  // Visits the loopback address with a forged state before the real one.
  bool forgeStateFirst = false;

  std::vector<QUrl> openedPages;
  std::vector<Visit> loopbackVisits;
  // The last loopback address with its code and state, for replaying it.
  QUrl lastRedirect;

  Task<Visit> visit(QUrl url, QByteArray formBody = {});

 private:
  HttpClient http_;
};
