/*
 * Ties the service accessors to the lifetime of a ServiceRoot and checks where the root keeps its
 * preferences. Inside the inner block the accessors return the root's members; before and after it
 * they throw. The second test writes a value through one root and reads it through another built
 * from the same settings, so the value must have reached the disk.
 */
#include <QFileInfo>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/spawn.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "services/ferrolyn_update_service.h"
#include "services/folder_access.h"
#include "services/service_root.h"
#include "support/temp_folder.h"

namespace {

// Takes the place of the desktop's folder dialogs: the chooser reports a cancel and the other
// calls finish at once.
class NoFolderAccess : public FolderAccess {
 public:
  Task<std::optional<_SelectedFerrolynFolder>> chooseFolder(std::optional<QString>) override { co_return std::nullopt; }
  Task<QString> startAccess(QString) override { co_return QString(); }
  Task<void> stopAccess(QString) override { co_return; }
  Task<void> openFolder(QString) override { co_return; }
};

ServiceSettings settingsIn(const TempFolder& data) {
  ServiceSettings settings;
  // The subfolder is not created here; the database file checked in the second test lies inside
  // it.
  settings.dataDirectory = data.file(QStringLiteral("daten"));
  settings.apiBaseUrl = QStringLiteral("http://127.0.0.1:9");
  return settings;
}

TEST(ServiceRoot, TheAccessorsReturnTheMembersOfTheLivingRootInTheirStartState) {
  // Holds as long as no root is alive in this process.
  EXPECT_THROW(ferrolynAuthService(), std::logic_error);
  TempFolder data;
  {
    ServiceRoot root(settingsIn(data), std::make_shared<NoFolderAccess>());
    EXPECT_EQ(ferrolynAuthService(), root.auth.get());
    EXPECT_EQ(ferrolynCloudApiService(), root.cloudApi.get());
    EXPECT_EQ(ferrolynFileStore(), root.fileStore.get());
    EXPECT_EQ(ferrolynDesktopSyncService(), root.sync.get());
    EXPECT_EQ(ferrolynUpdateService(), root.update.get());

    FerrolynDesktopSyncService* sync = ferrolynDesktopSyncService();
    EXPECT_FALSE(sync->initialized());
    EXPECT_FALSE(sync->isConfigured());
    EXPECT_FALSE(sync->hasTimer());
    EXPECT_EQ(sync->usage().storageBytes, 2147483648);
    EXPECT_EQ(sync->statusLabel(), QStringLiteral("Nicht angemeldet"));
    EXPECT_FALSE(ferrolynAuthService()->isInitialized());
    EXPECT_EQ(ferrolynAuthService()->currentUser(), nullptr);
    EXPECT_FALSE(ferrolynFileStore()->loaded());
    EXPECT_FALSE(ferrolynUpdateService()->isChecking());
  }
  // The root was destroyed at the end of the block, so there is no member left to return.
  EXPECT_THROW(ferrolynDesktopSyncService(), std::logic_error);
}

TEST(ServiceRoot, KeepsItsPreferencesInTheDataFolderItWasGiven) {
  TempFolder data;
  const ServiceSettings settings = settingsIn(data);
  {
    ServiceRoot root(settings, std::make_shared<NoFolderAccess>());
    // runSync waits for the write, so the value is stored before the root goes away at the closing
    // brace.
    runSync(root.preferences->setString(QStringLiteral("probe"), QStringLiteral("1")));
  }
  EXPECT_TRUE(QFileInfo::exists(PreferencesStore::databasePathIn(settings.dataDirectory)));
  ServiceRoot again(settings, std::make_shared<NoFolderAccess>());
  EXPECT_EQ(runSync(again.preferences->getString(QStringLiteral("probe"))), QStringLiteral("1"));
}

}  // namespace
