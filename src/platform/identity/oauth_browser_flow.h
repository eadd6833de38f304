#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

#include "core/task.h"
#include "platform/identity/oauth_provider_config.h"

class HttpClient;
class LoopbackRedirectListener;
class OpenCommand;

// What the provider issued for the signed-in account.
struct OAuthIdentity {
  QString idToken;
  QString accessToken;  // may be empty
  QString redirectUri;  // the loopback address the code was sent to
};

// Authorisation code flow in the system browser: opens the provider's page
// with PKCE (S256) and a loopback redirect, waits up to `timeLimit` for the
// code and exchanges it at the token endpoint for an ID token. Failures are
// ProviderSignInError (the text contains "canceled" when the user closed or
// denied the sign-in or nobody answered in time), or IdentityAuthError
// "network-request-failed" when the token endpoint cannot be reached.
// `whileWaiting` gets the listener once it waits, so that the caller can
// cancel the wait.
Task<OAuthIdentity> authorizeInBrowser(OAuthProviderConfig config, QStringList scopes, HttpClient* http,
                                       OpenCommand* openCommand, std::chrono::milliseconds timeLimit,
                                       std::function<void(LoopbackRedirectListener&)> whileWaiting = {});
