/*
 * Checks that the app-wide service accessors hand out one instance each and that the services
 * begin idle. The test points the app at a temporary folder and a local address, calls each
 * accessor twice to compare the results, and then reads state without calling initialize().
 */
#include <gtest/gtest.h>

#include "app/service_instances.h"
#include "core/method_channel.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/ferrolyn_update_service.h"
#include "support/temp_folder.h"

namespace {

TEST(ServiceInstances, EachIsCreatedOnceInItsStartState) {
  TempFolder data;
  // Both variables are set before the first accessor call, so whatever is read while the instances
  // are created sees the test's values.
  qputenv("FERROLYN_DATA_DIR", data.path().toUtf8());
  qputenv("FERROLYN_API_BASE_URL", "http://127.0.0.1:9");

  FerrolynDesktopSyncService* sync = ferrolynDesktopSyncService();
  EXPECT_EQ(sync, ferrolynDesktopSyncService());
  EXPECT_EQ(ferrolynAuthService(), ferrolynAuthService());
  EXPECT_EQ(ferrolynFileStore(), ferrolynFileStore());
  EXPECT_EQ(ferrolynUpdateService(), ferrolynUpdateService());
  EXPECT_EQ(ferrolynCloudApiService(), ferrolynCloudApiService());
  // This accessor returns a reference, so the two results are compared by address.
  EXPECT_EQ(&ferrolynFolderAccessChannel(), &ferrolynFolderAccessChannel());
  EXPECT_EQ(ferrolynFolderAccessChannel().name(), QStringLiteral("app.ferrolyn.desktop/folder_access"));

  EXPECT_FALSE(sync->initialized());
  EXPECT_FALSE(sync->isConfigured());
  EXPECT_FALSE(sync->syncEnabled());
  EXPECT_FALSE(sync->usageLoaded());
  EXPECT_FALSE(sync->hasTimer());
  EXPECT_EQ(sync->usage(), FerrolynUsage{});
  // The default allowance is 2 * 1024 * 1024 * 1024 bytes, shown while usageLoaded() is still
  // false.
  EXPECT_EQ(sync->usage().storageBytes, 2147483648);
  EXPECT_EQ(sync->lastResult(), FerrolynSyncResult{});
  EXPECT_EQ(sync->statusLabel(), QStringLiteral("Nicht angemeldet"));

  FerrolynAuthService* auth = ferrolynAuthService();
  EXPECT_FALSE(auth->isInitialized());
  EXPECT_FALSE(auth->isBusy());
  EXPECT_EQ(auth->currentUser(), nullptr);
  EXPECT_FALSE(ferrolynFileStore()->loaded());
  EXPECT_FALSE(ferrolynUpdateService()->isChecking());
  EXPECT_FALSE(ferrolynUpdateService()->latestRelease().has_value());
}

}  // namespace
