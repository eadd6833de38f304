#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "core/method_channel.h"
#include "platform/http_client.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "services/channel_folder_access.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_desktop_sync_service.h"
#include "services/ferrolyn_file_store.h"
#include "support/fake_cloud.h"
#include "support/fake_identity_provider.h"
#include "support/temp_folder.h"

// The host's side of the folder-access channel, answering from a script.
struct FakeFolderHost {
  std::deque<MethodValue> chooserReplies;  // null when empty: cancelled
  std::map<QString, QString> resolvedPaths;  // bookmark -> path
  std::vector<MethodCall> calls;

  void bind(MethodChannel& channel);
  std::vector<MethodCall> callsOf(const QString& method) const;
  // A chooser reply for a folder with the bookmark "bm:<path>", which
  // resolves to the same path.
  void chooseNext(const QString& path);
};

// Timers that only tick when the test says so.
struct ManualTimers {
  struct Live;
  std::shared_ptr<Live> live;
  std::chrono::milliseconds lastPeriod{0};
  int started = 0;

  PeriodicTimerFactory factory();
  bool running() const;
  void tick() const;
};

class RecordingOpenCommand : public OpenCommand {
 public:
  Task<void> run(QString target) override;
  QStringList ran;
};

// A sync service wired to fakes: the in-memory cloud, a signed-in fake user,
// a scripted folder host, manual timers and a fixed clock.
struct SyncServiceRig {
  explicit SyncServiceRig(HttpTimeLimits limits = {});
  ~SyncServiceRig();

  std::unique_ptr<FerrolynDesktopSyncService> makeService();
  // Cloud file list requests: one per engine run.
  int engineRuns();
  QString folder(const QString& relative) const;

  TempFolder temp;
  FakeCloud cloud;
  std::shared_ptr<PreferencesStore> store;
  std::shared_ptr<FakeIdentityProvider> identity;
  std::shared_ptr<FerrolynCloudApiService> api;
  std::shared_ptr<FerrolynFileStore> fileStore;
  std::shared_ptr<MethodChannel> channel;
  std::shared_ptr<RecordingOpenCommand> openCommand;
  // The desktop's folder access over `channel`, answered by `host`.
  std::shared_ptr<ChannelFolderAccess> folderAccess;
  FakeFolderHost host;
  ManualTimers timers;
  // None unless a test watches local changes.
  FolderWatchFactory watchFactory;
  std::chrono::milliseconds settleTime{50};
  bool signedIn = true;
  std::optional<QString> home;
  DateTime now = DateTime::fromMicroseconds(1'740'837'909'123'456, false);
};

// Holds every cloud file list request of `cloud` until released, then
// answers with an empty list: a run that stands in its first request.
struct HeldListRequest {
  explicit HeldListRequest(FakeCloud& cloud);
  // A failed test must not leave the server waiting for ever, nor the
  // server's thread reading this object after it is gone.
  ~HeldListRequest();

  std::atomic<bool> standing{false};
  std::atomic<bool> released{false};
  std::atomic<int> waiting{0};
};
