#pragma once

#include <QString>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"
#include "support/fake_cloud.h"
#include "support/fake_identity_provider.h"
#include "support/temp_folder.h"

inline void PrintTo(const FerrolynSyncResult& r, std::ostream* out) {
  *out << "{localFiles " << r.localFiles << ", uploaded " << r.uploaded << ", downloaded " << r.downloaded
       << ", cloudFiles " << r.cloudFiles;
  for (const FerrolynSkippedFile& skipped : r.skipped) {
    *out << ", skipped " << skipped.path.toStdString() << ": " << skipped.message.toStdString();
  }
  if (r.updatedFromCloud != 0) *out << ", updatedFromCloud " << r.updatedFromCloud;
  for (const FerrolynConflict& conflict : r.conflicts) {
    *out << ", conflict " << conflict.path.toStdString() << " kept as " << conflict.copy.toStdString();
  }
  *out << "}";
}

namespace sync_test {

// Relative path to content; a symbolic link shows as "-> <target>".
using Tree = std::map<std::string, std::string>;

// Everything below `folder`, hidden files included, links not followed.
Tree treeOf(const QString& folder);

// A signed-in client (store, service client, HTTP) against an in-memory
// cloud, with its preferences and sync folders in a temporary folder.
class SyncEngineTest : public ::testing::Test {
 protected:
  SyncEngineTest();

  // The folder roots/<name>, created on first use.
  QString root(const QString& name) const;
  FerrolynSyncRoot syncRoot(const QString& name, const QString& cloudPrefix = {}) const {
    return FerrolynSyncRoot{root(name), cloudPrefix};
  }
  // Writes roots/<relative>.
  QString write(const QString& relative, const QByteArray& content) const;
  void setModified(const QString& relative, std::int64_t milliseconds) const;

  FerrolynSyncResult sync(const QList<FerrolynSyncRoot>& roots);
  // The text of the error the run ends with; fails the test when it succeeds.
  std::string syncError(const QList<FerrolynSyncRoot>& roots);
  // A new process: a fresh store that loads what the last save wrote.
  void restart();
  // Transfers at once for this and every later store; the cases count on
  // the plan's order unless they set more.
  void useTransfers(int transfers);

  const FerrolynFile* record(const QString& cloudPath) const;
  Tree localTree() const { return treeOf(folder.file(QStringLiteral("roots"))); }

  TempFolder folder;
  FakeCloud cloud;
  std::shared_ptr<PreferencesStore> preferences =
      std::make_shared<PreferencesStore>(folder.file(QStringLiteral("prefs/preferences.sqlite")));
  std::shared_ptr<FakeIdentityProvider> identity = std::make_shared<FakeIdentityProvider>();
  std::shared_ptr<FakeIdentityUser> user = std::make_shared<FakeIdentityUser>(QStringLiteral("uid-1"));
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<FerrolynCloudApiService> api =
      std::make_shared<FerrolynCloudApiService>(preferences, identity, http, cloud.baseUrl());
  std::unique_ptr<FerrolynFileStore> store = std::make_unique<FerrolynFileStore>(preferences, api);
  int transfers = 1;
};

}  // namespace sync_test
