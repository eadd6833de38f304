// A sync process killed in the middle of a transfer leaves nothing half
// done behind: the next run completes, the cloud never holds partial
// content, and the stored index is the one of the last successful run.
#include <QDir>
#include <QProcess>

#include "stack_client.h"
#include "support/temp_folder.h"

namespace {

using namespace sync_e2e;
using Tree = std::map<std::string, std::string>;

const QString kFilesKey = QStringLiteral("ferrolyn_desktop_files_v1");
const QString kStateKey = QStringLiteral("ferrolyn_desktop_local_state_v1");
const QString kHashKey = QStringLiteral("ferrolyn_desktop_local_hash_state_v1");
constexpr int kBigFileSize = 48 * 1024 * 1024;

QByteArray bigContent() {
  QByteArray bytes(kBigFileSize, '\0');
  for (int i = 0; i < kBigFileSize; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
  return bytes;
}

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { FERROLYN_REQUIRE_SYNC_STACK(); }

  // Runs the driver for `machine` to its end; returns its last line.
  std::string runDriver(const StackClient& machine) {
    QProcess driver;
    driver.start(QStringLiteral(FERROLYN_SYNC_DRIVER), arguments(machine));
    EXPECT_TRUE(driver.waitForFinished(300'000));
    return lastLine(driver.readAllStandardOutput());
  }

  // Starts the driver, waits until it stands still in the middle of a
  // transfer, and kills it there.
  std::string killDriverMidway(const StackClient& machine, const QString& transfer) {
    QProcess driver;
    driver.start(QStringLiteral(FERROLYN_SYNC_DRIVER), arguments(machine) << QStringLiteral("--freeze") << transfer);
    QByteArray output;
    while (!output.contains("frozen") && driver.state() != QProcess::NotRunning) {
      driver.waitForReadyRead(1000);
      output += driver.readAllStandardOutput();
    }
    driver.kill();  // SIGKILL: no clean-up of any kind
    driver.waitForFinished(30'000);
    return lastLine(output);
  }

  QStringList arguments(const StackClient& machine) const {
    return {machine.dataFolder(), machine.rootFolder(), email, kPassword};
  }

  static std::string lastLine(const QByteArray& output) { return output.trimmed().split('\n').last().toStdString(); }

  struct StoredIndex {
    std::optional<QString> files, state, hashes;
    bool operator==(const StoredIndex&) const = default;
  };
  static StoredIndex storedIndex(const StackClient& machine) {
    const QString path = machine.preferencesPath();
    return {storedValue(path, kFilesKey), storedValue(path, kStateKey), storedValue(path, kHashKey)};
  }

  // Files of the folder that a person would see: hidden ones left out.
  static Tree visibleTree(const QString& folder) {
    Tree visible;
    for (const auto& [path, content] : treeOf(folder)) {
      if (QString::fromStdString(path).section(u'/', -1).startsWith(u'.')) continue;
      visible[path] = content;
    }
    return visible;
  }

  TempFolder folder;
  QString email = uniqueEmail();
};

TEST_F(CrashSafetyTest, KilledUploadAndDownloadLeaveNoHalfDoneWork) {
  StackClient a(folder.file(QStringLiteral("a/data")), folder.file(QStringLiteral("a/Ferrolyn")));
  a.signUp(email);
  writeFile(a.rootFolder(), QStringLiteral("klein.txt"), "klein");
  ASSERT_EQ(runDriver(a), "result 1 1 0 0");
  const StoredIndex afterFirstRun = storedIndex(a);
  ASSERT_TRUE(afterFirstRun.files.has_value());

  // Upload killed midway: nothing of it is in the cloud, the index is the old one.
  const QByteArray big = bigContent();
  writeFile(a.rootFolder(), QStringLiteral("gross.bin"), big);
  EXPECT_EQ(killDriverMidway(a, QStringLiteral("upload")).rfind("frozen gross.bin ", 0), 0u);
  EXPECT_EQ(storedIndex(a), afterFirstRun);

  StackClient b(folder.file(QStringLiteral("b/data")), folder.file(QStringLiteral("b/Ferrolyn")));
  b.signIn(email);
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{0, 0, 1, 1})) << "only the small file is listed";
  EXPECT_EQ(treeOf(b.rootFolder()), (Tree{{"klein.txt", "klein"}}));

  // The next run completes the upload.
  EXPECT_EQ(runDriver(a), "result 2 1 0 1");
  EXPECT_NE(storedIndex(a), afterFirstRun);

  // Download killed midway: no visible trace, the index is the old one.
  const StoredIndex beforeDownload = storedIndex(b);
  EXPECT_EQ(killDriverMidway(b, QStringLiteral("download")).rfind("frozen gross.bin ", 0), 0u);
  EXPECT_EQ(visibleTree(b.rootFolder()), (Tree{{"klein.txt", "klein"}}));
  for (const auto& [path, content] : treeOf(b.rootFolder())) {
    if (path == "klein.txt") continue;
    EXPECT_TRUE(path.starts_with(".gross.bin.") && path.ends_with(".part")) << "left behind: " << path;
    EXPECT_LT(content.size(), big.size());
  }
  EXPECT_EQ(storedIndex(b), beforeDownload);

  // The next run completes it; what the killed one left behind stays
  // hidden and never reaches the cloud.
  EXPECT_EQ(runDriver(b), "result 1 0 1 2");
  const Tree expected{{"gross.bin", big.toStdString()}, {"klein.txt", "klein"}};
  EXPECT_EQ(visibleTree(b.rootFolder()), expected);
  EXPECT_EQ(runDriver(b), "result 2 0 0 2");
  StackClient c(folder.file(QStringLiteral("c/data")), folder.file(QStringLiteral("c/Ferrolyn")));
  c.signIn(email);
  EXPECT_EQ(c.sync(), (FerrolynSyncResult{0, 0, 2, 2}));
  EXPECT_EQ(treeOf(c.rootFolder()), expected);
}

}  // namespace
