/*
 * Checks how the settings for a sign-in provider are put together from the service plist and the
 * process environment. Tests pass both sources in explicitly and compare the resulting client id,
 * endpoints, scopes and response mode. An environment setting takes precedence over the plist or
 * the built-in address, one value at a time. Unusable input ends in an exception whose text starts
 * with the provider's id.
 */
#include <gtest/gtest.h>

#include "platform/identity/google_service_info.h"
#include "platform/identity/identity_provider.h"
#include "platform/identity/oauth_provider_config.h"

namespace {

// Holds one distinct id per provider, so a mix-up of CLIENT_ID and BUNDLE_ID would show. It is
// parsed during static initialization, where an exception would end the program before any test
// runs; the text must therefore stay valid.
const GoogleServiceInfo kInfo = GoogleServiceInfo::parse(
    "<plist><dict>"
    "<key>API_KEY</key><string>k</string><key>PROJECT_ID</key><string>p</string>"
    "<key>CLIENT_ID</key><string>123-ios.apps.googleusercontent.com</string>"
    "<key>BUNDLE_ID</key><string>app.ferrolyn.desktop</string>"
    "</dict></plist>");

// Returns the message of the expected exception. When none is thrown, it records a failure and
// returns an empty string, which then fails the caller's prefix check as well.
QString failureText(const QString& providerId, const GoogleServiceInfo& info, const QProcessEnvironment& env) {
  try {
    oauthProviderConfig(providerId, info, env);
  } catch (const ProviderSignInError& error) {
    return QString::fromUtf8(error.what());
  }
  ADD_FAILURE() << "no ProviderSignInError for " << providerId.toStdString();
  return {};
}

TEST(OAuthProviderConfigTest, GoogleUsesThePlistClientAndGooglesEndpoints) {
  // A default-constructed environment is empty, so variables set on the machine cannot replace the
  // values expected here.
  const OAuthProviderConfig google = oauthProviderConfig(kGoogleProviderId, kInfo, QProcessEnvironment());
  EXPECT_EQ(google.clientId, QStringLiteral("123-ios.apps.googleusercontent.com"));
  EXPECT_EQ(google.authorizationEndpoint, QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")));
  EXPECT_EQ(google.tokenEndpoint, QUrl(QStringLiteral("https://oauth2.googleapis.com/token")));
  EXPECT_EQ(google.revocationEndpoint, QUrl(QStringLiteral("https://oauth2.googleapis.com/revoke")));
  EXPECT_EQ(google.baseScopes, QStringList{QStringLiteral("openid")});
  EXPECT_TRUE(google.responseMode.isEmpty());
}

TEST(OAuthProviderConfigTest, AppleUsesTheBundleIdAndAFormPost) {
  const OAuthProviderConfig apple = oauthProviderConfig(kAppleProviderId, kInfo, QProcessEnvironment());
  // Apple's client id is the plist's BUNDLE_ID, not the CLIENT_ID that Google uses.
  EXPECT_EQ(apple.clientId, QStringLiteral("app.ferrolyn.desktop"));
  EXPECT_EQ(apple.authorizationEndpoint, QUrl(QStringLiteral("https://appleid.apple.com/auth/authorize")));
  EXPECT_EQ(apple.tokenEndpoint, QUrl(QStringLiteral("https://appleid.apple.com/auth/token")));
  EXPECT_EQ(apple.responseMode, QStringLiteral("form_post"));
}

TEST(OAuthProviderConfigTest, SettingsReplaceClientIdsAndEndpoints) {
  QProcessEnvironment env;
  env.insert(QStringLiteral("FERROLYN_GOOGLE_CLIENT_ID"), QStringLiteral("desktop-client"));
  // Plain http is accepted for this loopback address, which lets a local server stand in; the
  // failure test shows it refused for a remote host.
  env.insert(QStringLiteral("FERROLYN_GOOGLE_TOKEN_URL"), QStringLiteral("http://127.0.0.1:4000/token"));
  env.insert(QStringLiteral("FERROLYN_APPLE_AUTHORIZATION_URL"), QStringLiteral("https://id.example.com/authorize"));
  env.insert(QStringLiteral("FERROLYN_APPLE_CLIENT_ID"), QStringLiteral("app.ferrolyn.web"));
  const OAuthProviderConfig google = oauthProviderConfig(kGoogleProviderId, kInfo, env);
  EXPECT_EQ(google.clientId, QStringLiteral("desktop-client"));
  EXPECT_EQ(google.tokenEndpoint, QUrl(QStringLiteral("http://127.0.0.1:4000/token")));
  // Only the token address was replaced for Google, so its authorization address keeps the
  // built-in value.
  EXPECT_EQ(google.authorizationEndpoint, QUrl(QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth")));
  const OAuthProviderConfig apple = oauthProviderConfig(kAppleProviderId, kInfo, env);
  EXPECT_EQ(apple.clientId, QStringLiteral("app.ferrolyn.web"));
  EXPECT_EQ(apple.authorizationEndpoint, QUrl(QStringLiteral("https://id.example.com/authorize")));
}

TEST(OAuthProviderConfigTest, FailuresNameTheProvider) {
  // A plist with nothing but an API key still parses. The missing client id comes to light only
  // when a provider's configuration is requested.
  const GoogleServiceInfo bare =
      GoogleServiceInfo::parse("<plist><dict><key>API_KEY</key><string>k</string></dict></plist>");
  QProcessEnvironment plainHttp;
  plainHttp.insert(QStringLiteral("FERROLYN_GOOGLE_TOKEN_URL"), QStringLiteral("http://tokens.example.com/token"));
  QProcessEnvironment notUrl;
  // The text "::" cannot be used as an endpoint address, so this covers a malformed setting rather
  // than a wrong scheme.
  notUrl.insert(QStringLiteral("FERROLYN_APPLE_TOKEN_URL"), QStringLiteral("::"));

  // The plist is held by pointer, so cases can share one object; both objects outlive the loop
  // below.
  struct Case {
    QString providerId;
    const GoogleServiceInfo* info;
    QProcessEnvironment env;
    const char* part;
  };
  const Case cases[] = {
      {kGoogleProviderId, &bare, {}, "google.com: no OAuth client id"},
      {kAppleProviderId, &bare, {}, "apple.com: no OAuth client id"},
      {kGoogleProviderId, &kInfo, plainHttp, "google.com: FERROLYN_GOOGLE_TOKEN_URL must be an https URL"},
      {kAppleProviderId, &kInfo, notUrl, "apple.com: FERROLYN_APPLE_TOKEN_URL"},
      {QStringLiteral("github.com"), &kInfo, {}, "github.com: sign-in with this provider is not supported"},
  };
  for (const Case& c : cases) {
    const QString text = failureText(c.providerId, *c.info, c.env);
    // Just the start of the message is compared. For the malformed address this fixes the provider
    // and the name of the setting but leaves the rest of the wording open.
    EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.part))) << text.toStdString();
  }
}

}  // namespace
