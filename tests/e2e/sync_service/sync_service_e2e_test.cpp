/*
 * Runs the desktop sync service against the real cloud stack, with only the folder chooser
 * replaced. A folder choice travels from the service over the method channel to the controller,
 * which asks the dialog; a sync run goes through the file store and the API client. The first test
 * follows two folders into the cloud, the second changes the account from a second set of clients
 * on the same preferences file. Each test signs up a new account, so its cloud starts empty.
 */
#include <QDir>
#include <QFile>
#include <QUuid>

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/method_channel.h"
#include "services/channel_folder_access.h"
#include "core/spawn.h"
#include "host/directory_dialog.h"
#include "host/folder_access_controller.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "support/temp_folder.h"

namespace {

// Plays the user in the folder chooser: picks the queued folders in turn.
class AnsweringDialog : public DirectoryDialog {
 public:
  // The queue order must match the order of the chooseFolder() calls in the test.
  explicit AnsweringDialog(std::deque<QString> answers) : answers_(std::move(answers)) {}
  Task<std::optional<QString>> chooseDirectory(DirectoryRequest) override {
    // An empty queue answers with no folder, as a cancelled dialog would.
    if (answers_.empty()) co_return std::nullopt;
    // Copied before the pop, which destroys the element that front() refers to.
    const QString next = answers_.front();
    answers_.pop_front();
    co_return next;
  }

 private:
  std::deque<QString> answers_;
};

std::string missingStack() {
  for (const char* name : {"FERROLYN_API_BASE_URL", "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO"}) {
    if (qEnvironmentVariableIsEmpty(name)) return name;
  }
  return {};
}

// A new account name on the Auth emulator.
QString freshEmail(const QString& prefix) {
  // The random part keeps two accounts with the same prefix apart, which the second test needs: it
  // uses "zwei" twice.
  return QStringLiteral("%1-%2@example.com").arg(prefix, QUuid::createUuid().toString(QUuid::Id128).left(12));
}

// The identity client of one program, signed up as a new account.
std::shared_ptr<FirebaseIdentityProvider> signedUpIdentity(std::shared_ptr<PreferencesStore> preferences,
                                                           std::shared_ptr<HttpClient> http, const QString& prefix) {
  FirebaseIdentityOptions options;
  options.store = std::move(preferences);
  options.http = std::move(http);
  auto identity = std::make_shared<FirebaseIdentityProvider>(std::move(options));
  runSync(identity->initializeDefaultApp());
  // Creating the account also signs it in, so callers can read currentUser() straight away.
  runSync(identity->createUserWithEmailAndPassword(freshEmail(prefix), QStringLiteral("geheim-123")));
  return identity;
}

// Skips the test without the stack, or fails it under FERROLYN_REQUIRE_STACK=1.
#define REQUIRE_STACK()                                                              \
  do {                                                                               \
    if (const std::string missing = missingStack(); !missing.empty()) {              \
      if (qEnvironmentVariableIntValue("FERROLYN_REQUIRE_STACK") == 1) {             \
        GTEST_FAIL() << missing << " is not set, but FERROLYN_REQUIRE_STACK=1";      \
      }                                                                              \
      GTEST_SKIP() << missing << " is not set: the loopback stack is not running";   \
    }                                                                                \
  } while (false)

// Takes a full path and creates the folders above the file, so tests need not make their sync
// folders first. WriteOnly alone makes QFile truncate, so an existing file is replaced. A failed
// ASSERT ends only this helper, not the test.
void writeFile(const QString& path, const QByteArray& content) {
  QDir().mkpath(path.section(u'/', 0, -2));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(content), content.size());
}

// Checks the whole way from choosing folders to the paths in the cloud listing, including the
// prefix that keeps the second folder's files apart from the first's.
TEST(SyncServiceAgainstStack, TwoChosenFoldersReachTheCloudUnderTheirPrefixes) {
  REQUIRE_STACK();
  TempFolder temp;
  const QString first = temp.file(QStringLiteral("Belege"));
  const QString second = temp.file(QStringLiteral("Über uns (2024)"));
  writeFile(first + QStringLiteral("/rechnung.txt"), "erste");
  writeFile(second + QStringLiteral("/protokoll/mai.txt"), "zweite");

  auto preferences = std::make_shared<PreferencesStore>(temp.file(QStringLiteral("prefs.sqlite")));
  auto http = std::make_shared<HttpClient>();
  auto identity = signedUpIdentity(preferences, http, QStringLiteral("controller"));

  auto api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
  auto fileStore = std::make_shared<FerrolynFileStore>(preferences, api);
  auto channel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
  FerrolynFolderAccessController controller(std::make_unique<AnsweringDialog>(std::deque<QString>{first, second}));
  // The controller answers on the same channel that the service's folder access calls, so it is
  // registered before the first chooseFolder().
  controller.registerWith(*channel, nullptr);

  // The lambda holds its own reference to the identity client and asks it afresh on each call, so
  // a later sign-out is seen.
  FerrolynDesktopSyncService service(
      preferences, fileStore, api, [identity] { return identity->currentUser() != nullptr; },
      std::make_shared<ChannelFolderAccess>(channel, std::make_shared<OpenCommand>()));
  runSync(service.startForAuthenticatedUser());
  runSync(service.chooseFolder());
  runSync(service.chooseFolder());
  ASSERT_EQ(service.folders().size(), 2);
  // The prefix comes from the folder name without the "Ü" and the parentheses: "Über uns (2024)"
  // becomes "ber uns 2024".
  EXPECT_EQ(service.folders().at(1).cloudPrefix, QStringLiteral("ber uns 2024"));
  EXPECT_EQ(controller.activeUrls().size(), 2u);

  runSync(service.syncNow());
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  // One file from each folder; the count covers both roots of the run.
  EXPECT_EQ(service.lastResult().localFiles, 2);

  // A set, so the order of the listing does not matter. The first folder's file has no prefix, the
  // second's keeps its subfolder behind the prefix.
  std::set<std::string> cloudPaths;
  for (const Json& entry : runSync(api->listCloudFiles())) cloudPaths.insert(jsonTextForm(entry["relativePath"]).toStdString());
  EXPECT_EQ(cloudPaths, (std::set<std::string>{"rechnung.txt", "ber uns 2024/protokoll/mai.txt"}));
  EXPECT_TRUE(service.usageLoaded());
  EXPECT_EQ(service.usage().fileCount, 2);
  // The two texts have 11 bytes together, but the test asks only for more than zero and leaves the
  // exact accounting to the service.
  EXPECT_GT(service.usage().usedBytes, 0);
  ASSERT_TRUE(service.lastSyncAt().has_value());
  EXPECT_EQ(service.statusLabel(), QStringLiteral("Aktuell"));
}

// Another program on the same data folder (ferrolynctl next to the app):
// its own connection to the preferences and its own identity client.
struct OtherProgram {
  // The identity client is initialized on the shared preferences before the API client is built on
  // it, so a sign-in stored there by the first program is what this one starts from.
  explicit OtherProgram(const QString& preferencesPath)
      : preferences(std::make_shared<PreferencesStore>(preferencesPath)), http(std::make_shared<HttpClient>()) {
    FirebaseIdentityOptions options;
    options.store = preferences;
    options.http = http;
    identity = std::make_shared<FirebaseIdentityProvider>(std::move(options));
    runSync(identity->initializeDefaultApp());
    api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
  }
  // As `ferrolynctl logout` does it.
  void signOut() {
    // Both halves are needed: the identity sign-out ends the account's sign-in, and clearSession()
    // drops what the API client keeps for it.
    runSync(identity->signOut());
    runSync(api->clearSession());
  }

  std::shared_ptr<PreferencesStore> preferences;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<FirebaseIdentityProvider> identity;
  std::shared_ptr<FerrolynCloudApiService> api;
};

// One service lives through an account change and a sign-out that it is never told about. Both
// reach it only through the preferences file, and syncNow() is the moment it has to notice them.
TEST(SyncServiceAgainstStack, ARunFollowsASignInAndASignOutOfAnotherProgram) {
  REQUIRE_STACK();
  TempFolder temp;
  const QString root = temp.file(QStringLiteral("Ordner"));
  writeFile(root + QStringLiteral("/a.txt"), "eins");
  const QString preferencesPath = temp.file(QStringLiteral("prefs.sqlite"));

  auto preferences = std::make_shared<PreferencesStore>(preferencesPath);
  auto http = std::make_shared<HttpClient>();
  auto identity = signedUpIdentity(preferences, http, QStringLiteral("zwei"));
  // Kept now, because the same identity client is expected to report another user later.
  const QString first = identity->currentUser()->uid();
  auto api = std::make_shared<FerrolynCloudApiService>(preferences, identity, http, serviceBaseUrl());
  auto fileStore = std::make_shared<FerrolynFileStore>(preferences, api);
  auto channel = std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName));
  FerrolynFolderAccessController controller(std::make_unique<AnsweringDialog>(std::deque<QString>{root}));
  controller.registerWith(*channel, nullptr);
  FerrolynDesktopSyncService service(
      preferences, fileStore, api, [identity] { return identity->currentUser() != nullptr; },
      std::make_shared<ChannelFolderAccess>(channel, std::make_shared<OpenCommand>()));
  runSync(service.startForAuthenticatedUser());
  runSync(service.chooseFolder());
  // Choosing a folder already runs a sync: there is a result here without any call to syncNow().
  ASSERT_EQ(service.lastResult().uploaded, 1);

  // The other program signs out and in with another account: this one's
  // next run is that account's, whose cloud has nothing yet.
  {
    OtherProgram other(preferencesPath);
    other.signOut();
    runSync(other.identity->createUserWithEmailAndPassword(freshEmail(QStringLiteral("zwei")), QStringLiteral("geheim-123")));
  }
  runSync(service.syncNow());
  // ASSERT rather than EXPECT, since the next line dereferences the user.
  ASSERT_NE(identity->currentUser(), nullptr);
  EXPECT_NE(identity->currentUser()->uid(), first);
  EXPECT_EQ(service.errorMessage(), std::nullopt);
  // a.txt has not changed since its first upload, yet it goes up again: what was recorded for the
  // first account must not count for the second. The cloud count is 0 because it is taken before
  // this upload.
  EXPECT_EQ(service.lastResult().uploaded, 1);
  EXPECT_EQ(service.lastResult().cloudFiles, 0);

  // The other program signs out: this one notices instead of going on
  // with what it held, and stops syncing.
  OtherProgram(preferencesPath).signOut();
  // Taken before the refused run, so the comparison below shows that such a run does not count as
  // a sync.
  const std::optional<DateTime> lastRun = service.lastSyncAt();
  runSync(service.syncNow());
  EXPECT_EQ(identity->currentUser(), nullptr);
  EXPECT_EQ(service.statusLabel(), QStringLiteral("Nicht angemeldet"));
  EXPECT_EQ(service.errorMessage(), QStringLiteral("Bitte melde dich zuerst an."));
  EXPECT_EQ(service.lastSyncAt(), lastRun);
  // Without a timer no automatic run follows until the service is started again.
  EXPECT_FALSE(service.hasTimer());
}

}  // namespace
