#pragma once

#include <QString>

#include <memory>

#include "platform/http_client.h"
#include "services/ferrolyn_file_store.h"

class FerrolynAuthService;
class FerrolynCloudApiService;
class FerrolynDesktopSyncService;
class FerrolynUpdateService;
class FolderAccess;
class GoogleGrant;
class IdentityProvider;
class Keyring;
class OpenCommand;
class PreferencesStore;

// What a program decides before its services start.
struct ServiceSettings {
  // Holds the preferences database.
  QString dataDirectory;
  QString apiBaseUrl;
  HttpTimeLimits httpTimeLimits;
  // Transfers a sync run carries out at once.
  int transfers = FerrolynFileStore::kDefaultTransfers;
};

// The services of one program, built in dependency order by its main() and
// destroyed in reverse when it ends. While it lives, the five accessors
// below return its members.
class ServiceRoot {
 public:
  ServiceRoot(const ServiceSettings& settings, std::shared_ptr<FolderAccess> folderAccess);
  ~ServiceRoot();
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;

  const std::shared_ptr<PreferencesStore> preferences;
  // The desktop's keyring for the sign-in tokens; none without one.
  const std::shared_ptr<Keyring> keyring;
  const std::shared_ptr<HttpClient> http;
  const std::shared_ptr<OpenCommand> openCommand;
  const std::shared_ptr<GoogleGrant> googleGrant;
  const std::shared_ptr<IdentityProvider> identity;
  const std::shared_ptr<FerrolynCloudApiService> cloudApi;
  const std::shared_ptr<FerrolynFileStore> fileStore;
  const std::unique_ptr<FerrolynAuthService> auth;
  const std::unique_ptr<FerrolynDesktopSyncService> sync;
  const std::unique_ptr<FerrolynUpdateService> update;
};

// The services of the program's root; there is one root at a time.
FerrolynAuthService* ferrolynAuthService();
FerrolynCloudApiService* ferrolynCloudApiService();
FerrolynFileStore* ferrolynFileStore();
FerrolynDesktopSyncService* ferrolynDesktopSyncService();
FerrolynUpdateService* ferrolynUpdateService();
