/*
 * Builds one simulated machine of the sync tests from the real preferences store, identity client,
 * service client and file store, and waits for their asynchronous calls with runSync. The
 * constructor wires them bottom up, since each takes the ones before it. A sign-up or sign-in
 * comes before sync(), which first points the index at the current account and then runs over the
 * root folder. The free functions check the environment and write or read files and preferences
 * around a run.
 */
#include "stack_client.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QUuid>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/identity/firebase_identity_provider.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"

namespace sync_e2e {

// Gives the first name in list order; a variable that is set but empty counts as missing.
std::string missingStack() {
  for (const char* name : {"FERROLYN_API_BASE_URL", "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO"}) {
    if (qEnvironmentVariableIsEmpty(name)) return name;
  }
  return {};
}

QString uniqueEmail() {
  return QStringLiteral("sync-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
}

StackClient::StackClient(QString dataFolder, QString rootFolder, QString apiBaseUrl)
    : data_(std::move(dataFolder)), root_(std::move(rootFolder)) {
  // Made before the store gets a path inside it, because SQLite does not create missing folders.
  QDir().mkpath(data_);
  QDir().mkpath(root_);
  preferences_ = std::make_shared<PreferencesStore>(preferencesPath());
  http_ = std::make_shared<HttpClient>(HttpTimeLimits::fromEnvironment());
  FirebaseIdentityOptions options;
  options.store = preferences_;
  options.http = http_;
  identity_ = std::make_shared<FirebaseIdentityProvider>(std::move(options));
  runSync(identity_->initializeDefaultApp());
  api_ = std::make_shared<FerrolynCloudApiService>(preferences_, identity_, http_,
                                                   apiBaseUrl.isEmpty() ? serviceBaseUrl() : apiBaseUrl);
  store_ = std::make_unique<FerrolynFileStore>(preferences_, api_);
}

StackClient::~StackClient() = default;

QString StackClient::preferencesPath() const { return data_ + QStringLiteral("/preferences.sqlite"); }

void StackClient::signUp(const QString& email) { runSync(identity_->createUserWithEmailAndPassword(email, kPassword)); }

void StackClient::signIn(const QString& email) { runSync(identity_->signInWithEmailAndPassword(email, kPassword)); }

// As the sync controller does: the index follows the signed-in account.
FerrolynSyncResult StackClient::sync() {
  // With nobody signed in the account step is left out, and the run still starts.
  if (const IdentityUserPtr user = identity_->currentUser()) runSync(store_->useAccount(user->uid()));
  return runSync(store_->synchronizeDirectories({FerrolynSyncRoot{root_, {}}}));
}

void writeFile(const QString& root, const QString& relative, const QByteArray& content) {
  const QString path = root + u'/' + relative;
  // Drops the last part: "/r/docs/x.txt" gives "/r/docs".
  QDir().mkpath(path.section(u'/', 0, -2));
  QFile file(path);
  // A failed ASSERT leaves only this function; the calling test goes on with the failure recorded.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  ASSERT_EQ(file.write(content), content.size());
}

std::map<std::string, std::string> treeOf(const QString& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  const fs::path base(QFile::encodeName(folder).toStdString());
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(base)) {
    // The link check is needed because is_regular_file() follows links. Folders are passed over
    // too, so an empty one leaves no trace in the map.
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    tree[entry.path().lexically_relative(base).generic_string()] = content.str();
  }
  return tree;
}

std::optional<QString> storedValue(const QString& preferencesPath, const QString& key) {
  PreferencesStore store(preferencesPath);
  return runSync(store.getString(key));
}

}  // namespace sync_e2e
