// A run asked to stop ends at its next await: the request in hand is
// abandoned, what completed is saved, and the next run does only the rest.
#include <QTimer>

#include <atomic>
#include <chrono>

#include "core/stop.h"
#include "support/fault_proxy.h"
#include "sync_fixture.h"

namespace {

using namespace sync_test;
using namespace std::chrono_literals;

struct StopCase {
  const char* name;
  FaultRule stalled;  // where the run stands when it is stopped
  int completedBefore;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class SyncStopTest : public SyncEngineTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(SyncStopTest, AStopEndsTheRunAtOnceAndKeepsWhatCompleted) {
  const StopCase& c = GetParam();
  for (int i = 1; i <= 5; ++i) write(QStringLiteral("A/f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));

  // The stalled request would hold a run without a stop for an hour.
  FaultProxy proxy(cloud.baseUrl().toStdString());
  std::atomic<bool> standing{false};
  FaultRule rule = c.stalled;
  rule.onApply = [&standing] { standing = true; };
  proxy.add(rule);
  HttpTimeLimits patient;
  patient.silence = 1h;
  auto slowApi = std::make_shared<FerrolynCloudApiService>(preferences, identity, std::make_shared<HttpClient>(patient),
                                                          QString::fromStdString(proxy.url()));
  FerrolynFileStore slowStore(preferences, slowApi);
  slowStore.setTransfers(transfers);

  std::stop_source stop;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (standing) stop.request_stop();
  });
  watcher.start(5ms);
  EXPECT_THROW(runSync(slowStore.synchronizeDirectories({syncRoot(QStringLiteral("A"))}, stop.get_token())), Stopped);
  EXPECT_TRUE(standing);
  proxy.clear();

  // A new start finds exactly the completed files recorded.
  restart();
  runSync(store->load());
  EXPECT_EQ(store->localState().size(), c.completedBefore);
  EXPECT_EQ(store->localHashState().size(), c.completedBefore);
  for (const FerrolynFile& file : store->files()) EXPECT_TRUE(file.cloudFileId().has_value()) << file.relativePath().toStdString();
  EXPECT_EQ(cloud.confirmedUploads(), c.completedBefore);

  const FerrolynSyncResult next = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(next.uploaded, 5 - c.completedBefore);
  EXPECT_EQ(cloud.confirmedUploads(), 5);
  EXPECT_EQ(cloud.tree().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    WhereItStands, SyncStopTest,
    ::testing::Values(StopCase{"WhileListing", {"GET", "/api/cloud/files", Fault::stallBeforeAnswer(), 0, 1, {}}, 0},
                      StopCase{"WhilePreparingTheFirstUpload",
                               {"POST", "/api/cloud/upload-url", Fault::stallBeforeAnswer(), 0, 1, {}}, 0},
                      StopCase{"WhileTheThirdUploadIsConfirmed",
                               {"POST", "/api/cloud/upload-complete", Fault::stallBeforeAnswer(), 2, 1, {}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
