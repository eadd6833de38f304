// What one file's trouble does to a run: it skips that file and goes on;
// only trouble of the whole run (the session, a service out of reach) ends it.
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace {

using namespace sync_test;

// Provokes trouble with single files and checks that the run reports them, leaves no state for
// them and completes the others. The refusal table scripts the fake cloud's answers and uses the
// number of upload-url requests to tell a run that went on from one that stopped. The tests after
// it run the engine directly on a forgotten cloud id, a file growing during its upload, and names
// one side cannot represent. Several of them sync a second time to see that the state left behind
// leads to the right next step.
std::vector<std::string> skippedPaths(const FerrolynSyncResult& result) {
  std::vector<std::string> paths;
  for (const FerrolynSkippedFile& file : result.skipped) paths.push_back(file.path.toStdString());
  return paths;
}

// Lower-case hex, the form in which the store keeps its content digests.
std::string sha1(const QByteArray& content) {
  return QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex().toStdString();
}

// Takes the writer as a parameter because this free function has no fixture of its own; the test
// passes a lambda around its write().
void fiveFiles(const std::function<QString(const QString&, const QByteArray&)>& write) {
  for (int i = 1; i <= 5; ++i) write(QStringLiteral("A/f%1.txt").arg(i), QByteArray("content ") + QByteArray::number(i));
}

// --- refusals of one file against the end of the run ---

struct RefusalCase {
  const char* name;
  void (*arrange)(FakeCloud&);
  // Null selects the other branch of the test, where `skipped` and `uploaded` are compared; with a
  // text set, those two are not looked at.
  const char* runError;                 // the run ends with this text, or
  std::vector<std::string> skipped;     // it goes through and skips these
  int uploaded;                         // and uploads this many
  std::size_t uploadRequests;           // upload-url requests the run made
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// The first number given to failUpload picks the upload that fails, counted from 1: failUpload(2,
// 403) hits f2.txt. Four files still arrive, yet all five asked for an upload URL, hence 4 and 5.
const std::vector<RefusalCase> kRefusals = {
    {"BlobPutRefusedForOneFile", [](FakeCloud& c) { c.failUpload(2, 403); }, nullptr, {"f2.txt"}, 4, 5},
    {"BlobPutFailsForOneFile", [](FakeCloud& c) { c.failUpload(4, 503); }, nullptr, {"f4.txt"}, 4, 5},
    // A refused signature is about that transfer, not about the session.
    {"BlobPutUnauthorizedForOneFile", [](FakeCloud& c) { c.failUpload(3, 401); }, nullptr, {"f3.txt"}, 4, 5},
    {"DownloadUrlRefused",
     [](FakeCloud& c) {
       c.addFile("cloud.txt", "from the cloud");
       // Concerns the download alone, so the five local files still go up and cloud.txt is the one
       // skipped.
       c.server().answer("POST", "/api/cloud/download-url", ScriptedAnswer::json(404, Json{{"ok", false}}));
     },
     nullptr, {"cloud.txt"}, 5, 5},
    {"UploadUrlRefusedWithAStatusOtherThan401",
     [](FakeCloud& c) {
       // Each file is refused on its own account and the run still tries the next, which makes
       // five requests and no upload.
       c.server().answer("POST", "/api/cloud/upload-url",
                         ScriptedAnswer::json(413, Json{{"ok", false}, {"message", "Datei zu groß."}}));
     },
     nullptr, {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"}, 0, 5},
    // 401 even after the renewal: every further request would be refused.
    {"SessionRefusedAfterRenewal",
     [](FakeCloud& c) {
       // Two requests: the first try and its repeat after the session was renewed. The run ends
       // there, before a second file is tried.
       c.server().answer("POST", "/api/cloud/upload-url",
                         ScriptedAnswer::json(401, Json{{"ok", false}, {"message", "Sitzung abgelaufen."}}));
     },
     "Sitzung abgelaufen.", {}, 0, 2},
    // The blob store cannot be reached: one try, not one per file.
    {"BlobStoreOutOfReach",
     [](FakeCloud& c) {
       // The upload URL is granted, but it points to a local port where no server is expected to
       // listen, so the transfer itself fails to connect. One request shows that the run ended at
       // the first file.
       c.server().answer("POST", "/api/cloud/upload-url",
                         ScriptedAnswer::json(200, Json{{"ok", true}, {"fileId", "x"}, {"uploadUrl", "http://127.0.0.1:1/blob"}}));
     },
     "Der Server 127.0.0.1:1 lehnt die Verbindung ab.", {}, 0, 1},
};

class FileRefusalTest : public SyncEngineTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FileRefusalTest, SkipsTheFileOrEndsTheRun) {
  const RefusalCase& c = GetParam();
  fiveFiles([&](const QString& path, const QByteArray& content) { return write(path, content); });
  c.arrange(cloud);
  // Drops what was recorded during the setup, so that the count at the end covers this run alone.
  cloud.server().clearRequests();
  if (c.runError) {
    const std::string error = syncError({syncRoot(QStringLiteral("A"))});
    // Searches for the text within the error, so further words around it are accepted.
    EXPECT_NE(error.find(c.runError), std::string::npos) << error;
    EXPECT_EQ(store->localState().size(), 0) << "no file was done";
  } else {
    const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
    EXPECT_EQ(skippedPaths(result), c.skipped);
    EXPECT_EQ(result.uploaded, c.uploaded);
    for (const std::string& path : c.skipped) {
      // Without a stored signature or digest the next run has no reason to take the file for done.
      EXPECT_FALSE(store->localState().contains(QString::fromStdString(path))) << path;
      EXPECT_FALSE(store->localHashState().contains(QString::fromStdString(path))) << path;
    }
  }
  // Checked for both outcomes: 5 when the run went through all files, 1 or 2 when it ended early.
  EXPECT_EQ(cloud.server().requestsTo("POST", "/api/cloud/upload-url").size(), c.uploadRequests);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// --- a remembered cloud id the service no longer knows ---

TEST_F(SyncEngineTest, AForgottenCloudIdIsDroppedAndTheFileGoesUpAsNewInTheSameRun) {
  write(QStringLiteral("A/a.txt"), "alpha");
  ASSERT_EQ(sync({syncRoot(QStringLiteral("A"))}).uploaded, 1);
  const QString oldId = record(QStringLiteral("a.txt"))->cloudFileId().value_or(QString());
  cloud.removeFile(oldId.toStdString());
  // The edit is what makes the run use the old id. An unchanged file whose cloud copy is gone
  // would be left alone.
  write(QStringLiteral("A/a.txt"), "ALPHA, edited");
  cloud.server().clearRequests();

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.uploaded, 1);
  EXPECT_TRUE(result.skipped.isEmpty());
  EXPECT_EQ(cloud.tree(), (Tree{{"a.txt", "ALPHA, edited"}}));
  const QString newId = record(QStringLiteral("a.txt"))->cloudFileId().value_or(QString());
  EXPECT_FALSE(newId.isEmpty());
  EXPECT_NE(newId, oldId);
  const auto asked = cloud.server().requestsTo("POST", "/api/cloud/upload-url");
  // Fatal, since the lines below index both requests.
  ASSERT_EQ(asked.size(), 2u);
  // The first request still names the old id. The second leaves the field out, which asks for a
  // new file; value() returns the empty default if the key is absent.
  EXPECT_EQ(asked[0].jsonBody().value("fileId", ""), oldId.toStdString());
  EXPECT_FALSE(asked[1].jsonBody().contains("fileId"));
}

// --- a file that changes while it goes up ---

TEST_F(SyncEngineTest, AFileChangedDuringItsUploadIsSkippedAndTheStoredDigestIsOfWhatWasSent) {
  const QString growing = write(QStringLiteral("A/log.txt"), QByteArray(400'000, 'a'));
  write(QStringLiteral("A/z.txt"), "zulu");
  bool appended = false;
  const QMetaObject::Connection writer =
      QObject::connect(store.get(), &FerrolynFileStore::syncProgress, store.get(), [&](const FerrolynSyncProgress& p) {
        // Acts once, at the first progress report of log.txt with bytes already sent, so the file
        // grows after its upload has begun.
        if (appended || p.cloudPath != QStringLiteral("log.txt") || p.bytesDone <= 0) return;
        appended = true;
        QFile file(growing);
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write("more");
      });
  const FerrolynSyncResult first = sync({syncRoot(QStringLiteral("A"))});
  // The slot refers to local variables of this test while the store lives on after them, so it is
  // disconnected as soon as the run is over.
  QObject::disconnect(writer);
  ASSERT_TRUE(appended);
  EXPECT_EQ(first.skipped, (QList<FerrolynSkippedFile>{
                               {QStringLiteral("log.txt"), QStringLiteral("Die lokale Datei wurde während des Uploads geändert.")}}));
  // Bytes of log.txt had been sent, but the cloud must not show a file whose content matches
  // neither state on disk for certain.
  EXPECT_EQ(cloud.tree(), (Tree{{"z.txt", "zulu"}}));
  EXPECT_EQ(store->localHashState().value(QStringLiteral("z.txt")).toStdString(), sha1("zulu"));

  const FerrolynSyncResult second = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_TRUE(second.skipped.isEmpty());
  EXPECT_EQ(second.uploaded, 1);
  // What the second run has to send: 400,000 bytes plus the 4 appended ones.
  const QByteArray content = QByteArray(400'000, 'a') + "more";
  EXPECT_EQ(store->localHashState().value(QStringLiteral("log.txt")).toStdString(), sha1(content));
  EXPECT_EQ(cloud.tree().at("log.txt"), content.toStdString());
}

// --- names that do not fit ---

TEST_F(SyncEngineTest, LocalNamesThatAreNotUtf8AreSkippedAndTheRestGoesUp) {
  write(QStringLiteral("A/b.txt"), "bravo");
  // The byte 0xFF occurs in no valid UTF-8 text. A QString cannot carry it unchanged, so the name
  // is put together as bytes and the file is created with the POSIX calls.
  const QByteArray bad = QFile::encodeName(root(QStringLiteral("A"))) + "/a\xff.txt";
  const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);

  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.uploaded, 1);
  // The byte is reported as the four characters \xFF, which keeps the skipped path readable text.
  EXPECT_EQ(skippedPaths(result), std::vector<std::string>{"a\\xFF.txt"});
  EXPECT_EQ(cloud.tree(), (Tree{{"b.txt", "bravo"}}));
}

TEST_F(SyncEngineTest, CloudNamesThatDoNotFitAreSkippedAndLongOnesThatFitComeDown) {
  root(QStringLiteral("A"));
  // Common Linux file systems allow 255 bytes for one name. 250 fits but leaves room for five
  // more, so a temporary name made by adding a longer ending would not; 300 is too long in itself.
  const std::string fitting(250, 'f');
  const std::string tooLong(300, 'l');
  cloud.addFile(fitting, "fits");
  cloud.addFile("Sub/" + tooLong, "does not fit");
  const FerrolynSyncResult result = sync({syncRoot(QStringLiteral("A"))});
  EXPECT_EQ(result.downloaded, 1);
  EXPECT_EQ(skippedPaths(result), std::vector<std::string>{"Sub/" + tooLong});
  EXPECT_EQ(localTree(), (Tree{{"A/" + fitting, "fits"}}));
  // The long name that fits must be recognised as present and not be fetched again; the one that
  // does not fit still adds no download.
  EXPECT_EQ(sync({syncRoot(QStringLiteral("A"))}).downloaded, 0);
}

}  // namespace
