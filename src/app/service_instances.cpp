/*
 * Builds the application's object graph on demand. The accessors keep function-local statics,
 * which C++ constructs once, on the first call, even when threads race. They call one another for
 * their collaborators, so asking for a service first creates what it depends on, and the services
 * share one preferences store, HTTP client and identity provider. The calls must stay free of
 * cycles: re-entering a static that is still being initialised is undefined behaviour.
 */
#include "app/service_instances.h"

#include <memory>

#include "core/method_channel.h"
#include "platform/http_client.h"
#include "platform/identity/desktop_google_sign_in_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/identity/google_grant.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/ferrolyn_update_service.h"

// The collaborators below are shared by the services and, like them, live
// until the process ends.
namespace {

// Objects of the event loop are never destroyed: static destruction runs
// after the application object is gone.
template <typename T>
std::shared_ptr<T> keptForever(T* object) {
  // The empty deleter lets the pointer be shared and counted as usual while the last release
  // leaves the object alone.
  return std::shared_ptr<T>(object, [](T*) {});
}

std::shared_ptr<PreferencesStore> preferencesStore() {
  static const auto store = std::make_shared<PreferencesStore>(PreferencesStore::defaultDatabasePath());
  return store;
}

std::shared_ptr<HttpClient> httpClient() {
  static const auto http = std::make_shared<HttpClient>(HttpTimeLimits::fromEnvironment());
  return http;
}

std::shared_ptr<OpenCommand> openCommand() {
  static const auto command = std::make_shared<OpenCommand>();
  return command;
}

std::shared_ptr<GoogleGrant> googleGrant() {
  static const auto grant = std::make_shared<GoogleGrant>();
  return grant;
}

std::shared_ptr<IdentityProvider> identityProvider() {
  static const std::shared_ptr<IdentityProvider> provider = [] {
    FirebaseIdentityOptions options;
    options.store = preferencesStore();
    options.http = httpClient();
    options.openCommand = openCommand();
    // The sign-in client made in ferrolynAuthService() gets this same grant object, so both sides
    // work on one instance.
    options.googleGrant = googleGrant();
    return keptForever<IdentityProvider>(new FirebaseIdentityProvider(std::move(options)));
  }();
  return provider;
}

std::shared_ptr<MethodChannel> folderAccessChannel() {
  static const auto channel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
  return channel;
}

std::shared_ptr<FerrolynCloudApiService> cloudApiService() {
  static const auto service =
      std::make_shared<FerrolynCloudApiService>(preferencesStore(), identityProvider(), httpClient(), serviceBaseUrl());
  return service;
}

std::shared_ptr<FerrolynFileStore> fileStore() {
  static const auto store = keptForever(new FerrolynFileStore(preferencesStore(), cloudApiService()));
  return store;
}

}  // namespace

FerrolynAuthService* ferrolynAuthService() {
  // Nothing deletes the service behind this pointer; callers borrow it and must not free it.
  static FerrolynAuthService* const service = new FerrolynAuthService(
      identityProvider(), std::make_shared<DesktopGoogleSignInClient>(httpClient(), googleGrant()), cloudApiService());
  return service;
}

// The static inside cloudApiService() keeps its own share, so the raw pointer stays valid after
// the temporary copy is gone.
FerrolynCloudApiService* ferrolynCloudApiService() { return cloudApiService().get(); }

FerrolynFileStore* ferrolynFileStore() { return fileStore().get(); }

FerrolynDesktopSyncService* ferrolynDesktopSyncService() {
  static FerrolynDesktopSyncService* const service = [] {
    // The callback below captures this plain pointer, which is sound because the auth service is
    // never deleted.
    FerrolynAuthService* auth = ferrolynAuthService();
    // Sign-in is handed over as a callback, so each call asks for the current user instead of
    // using a value fixed at construction.
    auto* sync = new FerrolynDesktopSyncService(
        preferencesStore(), fileStore(), cloudApiService(), [auth] { return auth->currentUser() != nullptr; },
        folderAccessChannel(), openCommand());
    // The status depends on who is signed in.
    QObject::connect(auth, &Observable::changed, sync, &Observable::changed);
    return sync;
  }();
  return service;
}

FerrolynUpdateService* ferrolynUpdateService() {
  static FerrolynUpdateService* const service =
      new FerrolynUpdateService(preferencesStore(), httpClient(), serviceBaseUrl(), openCommand());
  return service;
}

MethodChannel& ferrolynFolderAccessChannel() { return *folderAccessChannel(); }
