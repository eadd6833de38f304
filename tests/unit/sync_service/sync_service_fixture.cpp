/*
 * Builds a sync service on fakes and gives tests the handles to steer it. SyncServiceRig wires
 * preferences, cloud, account and folder access together, and makeService passes clock, home
 * folder and sign-in state as callbacks, so a test can change them while the service lives. Folder
 * requests are answered by FakeFolderHost through the method channel, timers fire when
 * ManualTimers::tick is called, and HeldListRequest keeps the server's file list answer back. A
 * service must be gone before its rig.
 */
#include "sync_service_fixture.h"

#include <QDir>

#include <thread>

namespace {

MethodMap textMap(std::initializer_list<std::pair<const char*, MethodValue>> entries) {
  MethodMap map;
  for (const auto& [key, value] : entries) map.insert(MethodValue(key), value);
  return map;
}

Task<MethodValue> answer(FakeFolderHost* host, MethodCall call) {
  // Logged before it is answered, so callsOf also sees calls that end in an exception.
  host->calls.push_back(call);
  if (call.method == QStringLiteral("chooseDirectory")) {
    if (host->chooserReplies.empty()) co_return MethodValue();
    MethodValue reply = host->chooserReplies.front();
    host->chooserReplies.pop_front();
    co_return reply;
  }
  if (call.method == QStringLiteral("startAccessingBookmark")) {
    const MethodValue* bookmark = call.arguments.member(QStringLiteral("bookmark"));
    // A missing or non-text bookmark is treated like an unknown one, and both end in the exception
    // below.
    const auto found = bookmark && bookmark->text() ? host->resolvedPaths.find(*bookmark->text())
                                                    : host->resolvedPaths.end();
    if (found == host->resolvedPaths.end()) throw PlatformException(QStringLiteral("bookmark_missing"));
    co_return MethodValue(textMap({{"path", found->second}, {"accessing", true}, {"stale", false}}));
  }
  if (call.method == QStringLiteral("stopAccessingBookmark")) co_return MethodValue(true);
  throw MissingPluginException();
}

}  // namespace

void FakeFolderHost::bind(MethodChannel& channel) {
  channel.setMethodCallHandler([this](MethodCall call) { return answer(this, std::move(call)); });
}

std::vector<MethodCall> FakeFolderHost::callsOf(const QString& method) const {
  std::vector<MethodCall> found;
  for (const MethodCall& call : calls) {
    if (call.method == method) found.push_back(call);
  }
  return found;
}

void FakeFolderHost::chooseNext(const QString& path) {
  const QString bookmark = QStringLiteral("bm:") + path;
  // Registering the path lets the service resolve this bookmark when it later opens the folder.
  resolvedPaths[bookmark] = path;
  chooserReplies.push_back(MethodValue(textMap({{"path", path}, {"bookmark", bookmark}, {"accessing", true}})));
}

struct ManualTimers::Live : PeriodicTimer {
  // An empty function marks a timer whose owner has dropped it.
  std::function<void()> tick;
};

namespace {

// The service owns the timer; the test keeps a handle that notices when the
// service drops it.
class OwnedTimer : public PeriodicTimer {
 public:
  explicit OwnedTimer(std::shared_ptr<ManualTimers::Live> live) : live_(std::move(live)) {}
  ~OwnedTimer() override { live_->tick = nullptr; }

 private:
  std::shared_ptr<ManualTimers::Live> live_;
};

}  // namespace

PeriodicTimerFactory ManualTimers::factory() {
  return [this](std::chrono::milliseconds period, std::function<void()> tick) -> std::unique_ptr<PeriodicTimer> {
    // Each start gets its own Live, so an older timer destroyed after this point clears its own
    // callback and leaves the new one running.
    live = std::make_shared<Live>();
    live->tick = std::move(tick);
    lastPeriod = period;
    ++started;
    return std::make_unique<OwnedTimer>(live);
  };
}

bool ManualTimers::running() const { return live && live->tick; }

void ManualTimers::tick() const {
  if (running()) live->tick();
}

Task<void> RecordingOpenCommand::run(QString target) {
  ran.append(target);
  co_return;
}

// Members are built in the order the header declares them: the temporary folder before the store
// placed in it, and the cloud before the API client that needs its address.
SyncServiceRig::SyncServiceRig(HttpTimeLimits limits)
    : store(std::make_shared<PreferencesStore>(temp.file(QStringLiteral("prefs.sqlite")))),
      identity(std::make_shared<FakeIdentityProvider>()),
      api(std::make_shared<FerrolynCloudApiService>(store, identity, std::make_shared<HttpClient>(limits), cloud.baseUrl())),
      fileStore(std::make_shared<FerrolynFileStore>(store, api)),
      channel(std::make_shared<MethodChannel>(QString::fromUtf8(folderAccessChannelName))),
      openCommand(std::make_shared<RecordingOpenCommand>()),
      folderAccess(std::make_shared<ChannelFolderAccess>(channel, openCommand)) {
  identity->setCurrentUser(std::make_shared<FakeIdentityUser>(QStringLiteral("uid-1"), QStringLiteral("anna@example.com")));
  Json usage = Json::object();
  usage["usedBytes"] = 1234;
  usage["storageBytes"] = 5000;
  usage["fileCount"] = 3;
  Json body = Json::object();
  body["ok"] = true;
  body["usage"] = usage;
  // Usage queries get this answer unless a test replaces it: 1234 of 5000 bytes used, three files.
  cloud.server().answer("GET", "/api/purchases/status", ScriptedAnswer::json(200, body));
  host.bind(*channel);
  QDir().mkpath(temp.file(QStringLiteral("home")));
}

// host is declared after channel and so destroyed first; clearing the handler keeps the channel
// from calling into it.
SyncServiceRig::~SyncServiceRig() { channel->setMethodCallHandler({}); }

std::unique_ptr<FerrolynDesktopSyncService> SyncServiceRig::makeService() {
  // The callbacks read the rig at call time, whereas watchFactory and settleTime go in as they
  // stand now and have to be set before.
  return std::make_unique<FerrolynDesktopSyncService>(
      store, fileStore, api, [this] { return signedIn; }, folderAccess, timers.factory(),
      [this] { return now; }, [this] { return home; }, watchFactory, settleTime);
}

HeldListRequest::HeldListRequest(FakeCloud& cloud) {
  cloud.server().handle("GET", "/api/cloud/files", [this](const RecordedRequest&) {
    // Counted before standing is set, so a test that sees standing can rely on the destructor
    // waiting for this request.
    ++waiting;
    standing = true;
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The handler does not touch this object after the count drops, so the destructor may return
    // once it reaches zero.
    --waiting;
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"files", Json::array()}});
  });
}

HeldListRequest::~HeldListRequest() {
  released = true;
  while (waiting > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int SyncServiceRig::engineRuns() {
  // The request log keeps growing, so this is a total since the rig was built.
  return static_cast<int>(cloud.server().requestsTo("GET", "/api/cloud/files").size());
}

QString SyncServiceRig::folder(const QString& relative) const {
  const QString path = temp.file(relative);
  QDir().mkpath(path);
  return path;
}
