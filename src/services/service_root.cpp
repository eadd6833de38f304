/*
 * Builds a program's services as members of one object and publishes that object through a
 * file-wide pointer, which the five free accessors read. Services made early are passed as shared
 * pointers to later ones, so a single HTTP client serves identity, cloud, sign-in and updates. The
 * accessors work from the end of the constructor until the destructor starts. They return raw
 * pointers that the root still owns, so callers must not use them after it is gone.
 */
#include "services/service_root.h"

#include <QFileInfo>

#include <stdexcept>

#include "platform/http_client.h"
#include "platform/identity/desktop_google_sign_in_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/identity/google_grant.h"
#include "platform/keyring.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/ferrolyn_update_service.h"
#include "services/folder_access.h"

namespace {

ServiceRoot* currentRoot = nullptr;

// Turns a call made before a root exists or after it has gone into a std::logic_error instead of a
// null dereference.
ServiceRoot& root() {
  if (currentRoot == nullptr) throw std::logic_error("The services are used before main() has built them.");
  return *currentRoot;
}

std::shared_ptr<IdentityProvider> makeIdentityProvider(const std::shared_ptr<PreferencesStore>& store,
                                                       const std::shared_ptr<Keyring>& keyring,
                                                       const std::shared_ptr<HttpClient>& http,
                                                       const std::shared_ptr<OpenCommand>& openCommand,
                                                       const std::shared_ptr<GoogleGrant>& googleGrant) {
  FirebaseIdentityOptions options;
  options.store = store;
  options.keyring = keyring;
  options.http = http;
  options.openCommand = openCommand;
  options.googleGrant = googleGrant;
  return std::make_shared<FirebaseIdentityProvider>(std::move(options));
}

std::unique_ptr<FerrolynDesktopSyncService> makeSyncService(const ServiceRoot& services,
                                                           std::shared_ptr<FolderAccess> folderAccess) {
  // The callback below keeps this raw pointer. It stays valid because ServiceRoot declares auth
  // before sync and therefore destroys it later.
  FerrolynAuthService* auth = services.auth.get();
  auto sync = std::make_unique<FerrolynDesktopSyncService>(
      services.preferences, services.fileStore, services.cloudApi, [auth] { return auth->currentUser() != nullptr; },
      std::move(folderAccess));
  // The status depends on who is signed in.
  QObject::connect(auth, &Observable::changed, sync.get(), &Observable::changed);
  return sync;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here,
// so a new service must be declared below everything it takes. makeSyncService receives a root
// still under construction and may read only members declared before sync.
ServiceRoot::ServiceRoot(const ServiceSettings& settings, std::shared_ptr<FolderAccess> folderAccess)
    : preferences(std::make_shared<PreferencesStore>(PreferencesStore::databasePathIn(settings.dataDirectory))),
      keyring(Keyring::ifAnswering(QFileInfo(preferences->path()).absoluteFilePath())),
      http(std::make_shared<HttpClient>(settings.httpTimeLimits)),
      openCommand(std::make_shared<OpenCommand>()),
      googleGrant(std::make_shared<GoogleGrant>()),
      identity(makeIdentityProvider(preferences, keyring, http, openCommand, googleGrant)),
      cloudApi(std::make_shared<FerrolynCloudApiService>(preferences, identity, http, settings.apiBaseUrl,
                                                         &DateTime::now, keyring)),
      fileStore(std::make_shared<FerrolynFileStore>(preferences, cloudApi)),
      auth(std::make_unique<FerrolynAuthService>(
          identity, std::make_shared<DesktopGoogleSignInClient>(http, googleGrant), cloudApi)),
      sync(makeSyncService(*this, std::move(folderAccess))),
      update(std::make_unique<FerrolynUpdateService>(preferences, http, settings.apiBaseUrl, openCommand)) {
  fileStore->setTransfers(settings.transfers);
  // Set last, so that a member whose construction throws leaves no pointer to an unfinished root.
  currentRoot = this;
}

ServiceRoot::~ServiceRoot() {
  // Runs before any member is destroyed, so accessors throw during teardown. If a later root has
  // taken over, its pointer stays.
  if (currentRoot == this) currentRoot = nullptr;
}

FerrolynAuthService* ferrolynAuthService() { return root().auth.get(); }
FerrolynCloudApiService* ferrolynCloudApiService() { return root().cloudApi.get(); }
FerrolynFileStore* ferrolynFileStore() { return root().fileStore.get(); }
FerrolynDesktopSyncService* ferrolynDesktopSyncService() { return root().sync.get(); }
FerrolynUpdateService* ferrolynUpdateService() { return root().update.get(); }
