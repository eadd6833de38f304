#pragma once

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <memory>
#include <string>

#include "models/ferrolyn_sync_result.h"

class FerrolynCloudApiService;
class FerrolynFileStore;
class FirebaseIdentityProvider;
class HttpClient;
class PreferencesStore;

namespace sync_e2e {

// Empty when the loopback stack's environment is there; else what is missing.
std::string missingStack();

// Skips the test (or fails it under FERROLYN_REQUIRE_STACK=1) without the stack.
#define FERROLYN_REQUIRE_SYNC_STACK()                                                   \
  do {                                                                                  \
    const std::string missing = ::sync_e2e::missingStack();                             \
    if (!missing.empty()) {                                                             \
      if (qEnvironmentVariableIntValue("FERROLYN_REQUIRE_STACK") == 1) {                \
        GTEST_FAIL() << missing << " is not set, but FERROLYN_REQUIRE_STACK=1";         \
      }                                                                                 \
      GTEST_SKIP() << missing << " is not set: the loopback stack is not running";      \
    }                                                                                   \
  } while (false)

// A fresh account name on the Auth emulator.
QString uniqueEmail();
inline const QString kPassword = QStringLiteral("geheim-123");

// One machine: its own data folder (preferences) and sync folder, the real
// identity client, service client and sync engine against the stack.
class StackClient {
 public:
  // `apiBaseUrl` empty: the configured service (FERROLYN_API_BASE_URL).
  StackClient(QString dataFolder, QString rootFolder, QString apiBaseUrl = {});
  ~StackClient();

  // Signs up (first machine) or signs in (every other one).
  void signUp(const QString& email);
  void signIn(const QString& email);
  FerrolynSyncResult sync();

  const QString& dataFolder() const { return data_; }
  const QString& rootFolder() const { return root_; }
  QString preferencesPath() const;
  FerrolynFileStore& store() { return *store_; }
  FerrolynCloudApiService& api() { return *api_; }

 private:
  QString data_;
  QString root_;
  std::shared_ptr<PreferencesStore> preferences_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<FirebaseIdentityProvider> identity_;
  std::shared_ptr<FerrolynCloudApiService> api_;
  std::unique_ptr<FerrolynFileStore> store_;
};

// Writes root/relative, creating folders on the way.
void writeFile(const QString& root, const QString& relative, const QByteArray& content);

// Relative path to content of every file below `folder`, hidden ones too.
std::map<std::string, std::string> treeOf(const QString& folder);

// The stored value under `key` in the preferences file, read as a new
// program start would.
std::optional<QString> storedValue(const QString& preferencesPath, const QString& key);

}  // namespace sync_e2e
