// Four transfers at once: what one of them meets (a refused session, a
// lost connection, a stop) is handled once for all, and steps that share a
// folder neither trip over each other nor take each other's names.
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>

#include "core/stop.h"
#include "support/fault_proxy.h"
#include "sync_fixture.h"

namespace {

using namespace sync_test;
using namespace std::chrono_literals;

class ParallelTransfersTest : public SyncEngineTest {
 protected:
  ParallelTransfersTest() { useTransfers(4); }

  void eightFiles() {
    for (int i = 1; i <= 8; ++i) write(QStringLiteral("A/f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
  }
};

TEST_F(ParallelTransfersTest, ARefusedSessionIsRenewedOnceForAllTransfersInFlight) {
  write(QStringLiteral("A/first.txt"), "first");
  ASSERT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 1);
  const int exchanges = cloud.sessionExchanges();
  eightFiles();
  // Expires once the list has come, as the first transfer begins.
  bool expired = false;
  QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(), [&](const FerrolynSyncProgress& p) {
    if (p.phase != FerrolynSyncProgress::Phase::Checking || expired) return;
    expired = true;
    cloud.expireSession();
  });
  cloud.server().clearRequests();

  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 8);
  EXPECT_EQ(cloud.sessionExchanges(), exchanges + 1);
  // Four went out with the old session together; each was sent again once.
  EXPECT_EQ(cloud.server().requestsTo("POST", "/api/cloud/upload-url").size(), 12u);
  EXPECT_EQ(cloud.confirmedUploads(), 9);
}

TEST_F(ParallelTransfersTest, ALostConnectionLetsNoFurtherTransferBegin) {
  eightFiles();
  cloud.server().answer("POST", "/api/cloud/upload-url",
                        ScriptedAnswer::json(200, Json{{"ok", true}, {"fileId", "x"}, {"uploadUrl", "http://127.0.0.1:1/blob"}}));
  cloud.server().clearRequests();

  const std::string error = syncError({syncRoot(QStringLiteral("A"))});
  EXPECT_NE(error.find("Der Server 127.0.0.1:1 lehnt die Verbindung ab."), std::string::npos) << error;
  // Those already under way when the first one failed, and none after.
  EXPECT_EQ(cloud.server().requestsTo("POST", "/api/cloud/upload-url").size(), 4u);
  EXPECT_EQ(store->localState().size(), 0);
}

TEST_F(ParallelTransfersTest, AStopWithFourTransfersInFlightEndsThemAllAndKeepsNothingHalfDone) {
  eightFiles();
  FaultProxy proxy(cloud.baseUrl().toStdString());
  std::atomic<int> stalled{0};
  proxy.add({"POST", "/api/cloud/upload-complete", Fault::stallBeforeAnswer(), 0, -1, [&stalled] { ++stalled; }});
  HttpTimeLimits patient;
  patient.silence = 1h;
  auto slowApi = std::make_shared<FerrolynCloudApiService>(preferences, identity, std::make_shared<HttpClient>(patient),
                                                          QString::fromStdString(proxy.url()));
  FerrolynFileStore slowStore(preferences, slowApi);
  slowStore.setTransfers(4);

  std::stop_source stop;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (stalled == 4) stop.request_stop();
  });
  watcher.start(5ms);
  // Returning at all shows that no lane was left waiting.
  EXPECT_THROW(runSync(slowStore.synchronizeDirectories({syncRoot(QStringLiteral("A"))}, stop.get_token())), Stopped);
  EXPECT_EQ(stalled, 4) << "no fifth transfer began after the stop";
  proxy.clear();

  restart();
  runSync(store->load());
  EXPECT_EQ(store->localState().size(), 0);
  EXPECT_EQ(cloud.confirmedUploads(), 0);
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 8);
  EXPECT_EQ(cloud.tree().size(), 8u);
}

// Updates, conflicts and comparisons of six files in one folder at once:
// each conflict gets a copy of its own, and a further run has nothing to do.
TEST_F(ParallelTransfersTest, ReconcilingManyFilesOfOneFolderAtOnceKeepsEveryVersion) {
  for (int i = 1; i <= 4; ++i) {
    write(QStringLiteral("A/Box/c%1.txt").arg(i), QByteArray("both had ") + QByteArray::number(i));
    setModified(QStringLiteral("A/Box/c%1.txt").arg(i), 1'000'000);
  }
  write(QStringLiteral("A/Box/u.txt"), "unchanged here");
  setModified(QStringLiteral("A/Box/u.txt"), 1'000'000);
  ASSERT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 5);
  for (const FakeCloud::File& file : cloud.files()) cloud.replaceContent(file.id, file.relativePath + " edited on B");
  for (int i = 1; i <= 4; ++i) {
    write(QStringLiteral("A/Box/c%1.txt").arg(i), QByteArray("edited here, file ") + QByteArray::number(i));
    setModified(QStringLiteral("A/Box/c%1.txt").arg(i), 2'000'000);
  }
  // Never recorded on either side, same content: in step; different: a conflict.
  cloud.addFile("Box/same.txt", "same");
  write(QStringLiteral("A/Box/same.txt"), "same");
  cloud.addFile("Box/differs.txt", "cloud's");
  write(QStringLiteral("A/Box/differs.txt"), "mine");

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.updatedFromCloud, 1);
  ASSERT_EQ(result.conflicts.size(), 5);
  std::set<QString> copies;
  Tree expected{{"A/Box/u.txt", "Box/u.txt edited on B"}, {"A/Box/same.txt", "same"}, {"A/Box/differs.txt", "mine"}};
  for (int i = 1; i <= 4; ++i) expected["A/Box/c" + std::to_string(i) + ".txt"] = "edited here, file " + std::to_string(i);
  for (const FerrolynConflict& conflict : result.conflicts) {
    copies.insert(conflict.copy);
    expected["A/Box/" + conflict.copy.toStdString()] =
        conflict.path == QStringLiteral("Box/differs.txt") ? "cloud's" : conflict.path.toStdString() + " edited on B";
  }
  EXPECT_EQ(copies.size(), 5u);
  EXPECT_EQ(localTree(), expected);
  EXPECT_EQ(result.uploaded, 10);
  EXPECT_EQ(cloud.tree().size(), 12u);

  const FerrolynSyncResult again = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(again.uploaded, 0);
  EXPECT_EQ(again.downloaded, 0);
  EXPECT_TRUE(again.conflicts.isEmpty());
  EXPECT_EQ(localTree(), expected);
}

// With several transfers a file whose bytes are all in is put under its
// name beside the lanes: a name taken meanwhile is that file's own failure,
// noted under its own path, and every other file is placed and recorded
// before the run ends.
TEST_F(ParallelTransfersTest, ANameTakenWhileItsFileComesDownSkipsThatFileAlone) {
  std::map<std::string, std::string> pathOfId;
  for (int i = 1; i <= 9; ++i) {
    const std::string path = "box/f" + std::to_string(i) + ".txt";
    pathOfId[cloud.addFile(path, "cloud " + path)] = path;
  }
  const std::string taken = "box/f5.txt";
  cloud.server().handle("GET", "/blob/download", [&](const RecordedRequest& request) {
    const std::string path = pathOfId.at(request.query.substr(request.query.find('=') + 1));
    if (path == taken) write(QStringLiteral("A/box/f5.txt"), "the user's own");
    return ScriptedAnswer::text(200, "cloud " + path, "application/octet-stream");
  });

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.downloaded, 8);
  ASSERT_EQ(result.skipped.size(), 1);
  EXPECT_EQ(result.skipped.first().path, QString::fromStdString(taken));
  EXPECT_TRUE(result.skipped.first().message.contains(QStringLiteral("ist während des Downloads entstanden")))
      << result.skipped.first().message.toStdString();
  Tree expected;
  for (const auto& [id, path] : pathOfId) expected["A/" + path] = path == taken ? "the user's own" : "cloud " + path;
  EXPECT_EQ(localTree(), expected);
  for (const auto& [id, path] : pathOfId) {
    EXPECT_EQ(record(QString::fromStdString(path)) != nullptr, path != taken) << path;
  }

  // The next run compares the user's file with the cloud's and keeps both.
  cloud.server().handle("GET", "/blob/download", [&](const RecordedRequest& request) {
    const std::string path = pathOfId.at(request.query.substr(request.query.find('=') + 1));
    return ScriptedAnswer::text(200, "cloud " + path, "application/octet-stream");
  });
  const FerrolynSyncResult again = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_TRUE(again.skipped.isEmpty());
  EXPECT_EQ(again.conflicts.size(), 1);
}

}  // namespace

namespace {

// A lane asks for the next download's source while its own file comes:
// each source is still asked for once, a refused one is that file's own
// failure, and a run that ends early leaves no request behind.
struct SourceCase {
  const char* name;
  const char* refusedFile;     // its source is refused with 404
  bool blobStoreOutOfReach;    // every source names a closed port
  int downloaded;
  std::size_t sourceRequests;  // with four transfers
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.name; }

class DownloadSourcesAheadTest : public SyncEngineTest, public ::testing::WithParamInterface<SourceCase> {
 protected:
  DownloadSourcesAheadTest() { useTransfers(4); }
};

TEST_P(DownloadSourcesAheadTest, AreAskedForOnceAndFailAsTheirOwnFile) {
  const SourceCase& c = GetParam();
  std::map<std::string, std::string> idOf;
  for (int i = 1; i <= 12; ++i) {
    const std::string name = QStringLiteral("d%1.txt").arg(i, 2, 10, QLatin1Char('0')).toStdString();
    idOf[name] = cloud.addFile(name, "content of " + name);
  }
  const std::string refusedId = c.refusedFile ? idOf.at(c.refusedFile) : std::string();
  const std::string blobBase = c.blobStoreOutOfReach ? std::string("http://127.0.0.1:1") : cloud.baseUrl().toStdString();
  cloud.server().handle("POST", "/api/cloud/download-url", [refusedId, blobBase](const RecordedRequest& r) {
    const std::string id = r.jsonBody().value("fileId", std::string());
    if (id == refusedId) return ScriptedAnswer::json(404, Json{{"ok", false}, {"message", "Cloud-Datei wurde nicht gefunden."}});
    return ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", blobBase + "/blob/download?id=" + id}});
  });
  cloud.server().clearRequests();

  if (c.blobStoreOutOfReach) {
    const std::string error = syncError({syncRoot(QStringLiteral("A"))});
    EXPECT_NE(error.find("lehnt die Verbindung ab"), std::string::npos) << error;
    EXPECT_EQ(store->localState().size(), 0);
  } else {
    const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
    EXPECT_EQ(result.downloaded, c.downloaded);
    ASSERT_EQ(result.skipped.size(), c.refusedFile ? 1 : 0);
    if (c.refusedFile) {
      EXPECT_EQ(result.skipped[0].path, QString::fromLatin1(c.refusedFile));
      EXPECT_TRUE(result.skipped[0].message.contains(QStringLiteral("nicht gefunden")))
          << result.skipped[0].message.toStdString();
    }
  }
  const std::vector<RecordedRequest> asked = cloud.server().requestsTo("POST", "/api/cloud/download-url");
  EXPECT_EQ(asked.size(), c.sourceRequests);
  std::set<std::string> ids;
  for (const RecordedRequest& r : asked) ids.insert(r.jsonBody().value("fileId", std::string()));
  EXPECT_EQ(ids.size(), asked.size()) << "a source was asked for twice";
  const Tree tree = treeOf(root(QStringLiteral("A")));
  EXPECT_EQ(tree.size(), static_cast<std::size_t>(c.downloaded));
  for (const auto& [name, content] : tree) EXPECT_EQ(content, "content of " + name) << name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadSourcesAheadTest,
                         ::testing::Values(SourceCase{"AllCome", nullptr, false, 12, 12},
                                           SourceCase{"OneSourceRefused", "d07.txt", false, 11, 12},
                                           // The four lanes' own sources and the one asked ahead.
                                           SourceCase{"BlobStoreOutOfReach", nullptr, true, 0, 5}),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

}  // namespace
