#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/identity/identity_provider.h"

class GoogleGrant;
class HttpClient;

// The type name and identifier our Google Sign-In client puts into every
// failure text, so that the sign-in service can recognise its failures.
inline const QString kGoogleSignInExceptionName = QStringLiteral("GoogleSignInException");
inline const QString kGoogleSignInIdentifier = QStringLiteral("google_sign_in");

class GoogleSignInException : public std::runtime_error {
 public:
  explicit GoogleSignInException(const QString& detail)
      : std::runtime_error((kGoogleSignInExceptionName + u'(' + kGoogleSignInIdentifier + QStringLiteral("): ") + detail)
                               .toStdString()) {}
};

// Google Sign-In on the desktop: Google sign-in itself runs through the
// identity provider's browser flow, which leaves its grant in `grant`;
// disconnect revokes that grant at Google and forgets it.
class DesktopGoogleSignInClient : public GoogleSignInClient {
 public:
  DesktopGoogleSignInClient(std::shared_ptr<HttpClient> http, std::shared_ptr<GoogleGrant> grant,
                            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

  // Reads Google's client configuration; fails when there is none.
  Task<void> initialize() override;
  // Forgets the held grant and asks Google to revoke it; a grant that
  // Google refuses to revoke is forgotten all the same.
  Task<void> disconnect() override;

 private:
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<GoogleGrant> grant_;
  QProcessEnvironment environment_;
  std::optional<QUrl> revocationEndpoint_;
};
