#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>

#include "cloud_api_fixture.h"
#include "support/anchored_files.h"

namespace {

using namespace cloud_test;

// --- listCloudFiles ---

struct ListCase {
  const char* name;
  ScriptedAnswer answer;
  std::vector<Json> expected;
};

class ListCloudFilesTest : public CloudApiTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCloudFilesTest, ReadsTheFileListLeniently) {
  signIn();
  server.answer("GET", "/api/cloud/files", GetParam().answer);
  EXPECT_EQ(runSync(service.listCloudFiles()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListCloudFilesTest,
    ::testing::Values(
        ListCase{"FilesNull", ScriptedAnswer::json(200, Json{{"files", nullptr}}), {}},
        ListCase{"FilesMissing", ScriptedAnswer::json(200, Json::object()), {}},
        ListCase{"FilesObject", ScriptedAnswer::json(200, Json{{"files", Json{{"a", 1}}}}), {}},
        ListCase{"DropsNonObjectsKeepingOrder",
                 ScriptedAnswer::json(200, Json{{"files", Json::array({Json{{"id", "b"}}, 3, Json{{"id", "a"}}, "x"})}}),
                 {Json{{"id", "b"}}, Json{{"id", "a"}}}},
        ListCase{"OkFalseStillYieldsFiles",
                 ScriptedAnswer::json(200, Json{{"ok", false}, {"files", Json::array({Json{{"id", "c"}}})}}),
                 {Json{{"id", "c"}}}}),
    [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST_F(CloudApiTest, ListKeepsEntryKeyOrderAndReadsAHugeList) {
  signIn();
  Json files = Json::array();
  for (int i = 0; i < 100'000; ++i) {
    files.push_back(Json{{"relativePath", "folder/file-" + std::to_string(i) + ".txt"}, {"id", i}, {"sizeBytes", "12"}});
  }
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json{{"files", files}}));
  const std::vector<Json> listed = runSync(service.listCloudFiles());
  ASSERT_EQ(listed.size(), 100'000u);
  EXPECT_EQ(listed[99'999].dump(), R"({"relativePath":"folder/file-99999.txt","id":99999,"sizeBytes":"12"})");
}

TEST_F(CloudApiTest, ListReadsAnAnswerByItsCharset) {
  signIn();
  const std::vector<Json> expected{Json{{"name", "Müll.txt"}}};
  server.answer("GET", "/api/cloud/files",
                ScriptedAnswer::text(200, "{\"files\":[{\"name\":\"M\xfcll.txt\"}]}", "application/json; charset=iso-8859-1"));
  EXPECT_EQ(runSync(service.listCloudFiles()), expected);
  server.answer("GET", "/api/cloud/files",
                ScriptedAnswer::text(200, "{\"files\":[{\"name\":\"M\xc3\xbcll.txt\"}]}", "application/json"));
  EXPECT_EQ(runSync(service.listCloudFiles()), expected);
}

TEST_F(CloudApiTest, ListFailuresNameTheirCause) {
  signIn();
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(502, "<html>Bad gateway</html>", "text/html"));
  EXPECT_EQ(cloudErrorOf(service.listCloudFiles()), "Cloud-Dateien konnten nicht geladen werden (502).");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json::array()));
  EXPECT_EQ(cloudErrorOf(service.listCloudFiles()), "Unerwartete API-Antwort.");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, "not json", "application/json"));
  EXPECT_THROW(runSync(service.listCloudFiles()), Json::parse_error);
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, "{\"files\":[\"\xff\"]}", "application/json"));
  EXPECT_THROW(runSync(service.listCloudFiles()), HttpError);
}

// --- uploadFile ---

class UploadFileTest : public CloudApiTest {
 protected:
  void SetUp() override {
    CloudApiTest::SetUp();
    signIn();
    local = folder.write(QStringLiteral("root/Report.pdf"), "%PDF-1.7 content");
  }

  void grantUpload(const std::string& fileId = "f-9") {
    server.answer("POST", "/api/cloud/upload-url",
                  ScriptedAnswer::json(200, Json{{"ok", true},
                                                 {"uploadUrl", server.url(QStringLiteral("/blob/up?sv=1&sig=a%2Bb")).toStdString()},
                                                 {"fileId", fileId}}));
    server.answer("PUT", "/blob/up", ScriptedAnswer::text(201, "", std::nullopt));
    server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  }

  Task<FerrolynCloudUploadResult> upload(std::optional<QString> existingId) {
    return service.uploadFile(std::move(existingId), readableAt(local), QStringLiteral("Report.pdf"), QStringLiteral("application/pdf"),
                              QStringLiteral("Docs/Report.pdf"));
  }

  std::size_t confirmations() const { return server.requestsTo("POST", "/api/cloud/upload-complete").size(); }

  QString local;
};

TEST_F(UploadFileTest, PreparesPutsAndConfirmsInTheirExactShapes) {
  grantUpload();
  const FerrolynCloudUploadResult result = runSync(upload(std::nullopt));
  EXPECT_EQ(result.fileId, QStringLiteral("f-9"));
  EXPECT_EQ(result.sizeBytes, 16);
  EXPECT_EQ(result.uploadedAt, DateTime::fromMicroseconds(kNowMicros, false));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/cloud/upload-url");
  EXPECT_EQ(requests[0].body,
            R"({"fileName":"Report.pdf","relativePath":"Docs/Report.pdf","mimeType":"application/pdf","sizeBytes":16,"desktopSync":true})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/blob/up");
  EXPECT_EQ(requests[1].query, "sv=1&sig=a%2Bb") << "the pre-signed URL is used exactly as received";
  EXPECT_EQ(requests[1].header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/pdf");
  EXPECT_EQ(requests[1].header("Content-Length"), "16");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].body, "%PDF-1.7 content");
  EXPECT_EQ(requests[2].path, "/api/cloud/upload-complete");
  EXPECT_EQ(requests[2].body, R"({"fileId":"f-9"})");
  EXPECT_EQ(bearerOf(requests[2]), "Bearer session-1");
}

TEST_F(UploadFileTest, SendsATrimmedExistingIdOnlyWhenItIsNotBlank) {
  grantUpload();
  runSync(upload(QStringLiteral("  f-1 ")));
  runSync(upload(QStringLiteral("   ")));
  const auto preparations = server.requestsTo("POST", "/api/cloud/upload-url");
  EXPECT_EQ(preparations[0].jsonBody()["fileId"], "f-1");
  EXPECT_EQ(preparations[0].jsonBody().back(), "f-1") << "fileId comes last";
  EXPECT_FALSE(preparations[1].jsonBody().contains("fileId"));
}

TEST_F(UploadFileTest, SucceedsWithoutBlobPathAndTakesIdsInTextForm) {
  server.answer("POST", "/api/cloud/upload-url",
                ScriptedAnswer::json(200, Json{{"ok", true},
                                               {"uploadUrl", server.url(QStringLiteral("/blob/up")).toStdString()},
                                               {"fileId", 42}}));
  server.answer("PUT", "/blob/up", ScriptedAnswer::text(201, "", std::nullopt));
  server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  EXPECT_EQ(runSync(upload(std::nullopt)).fileId, QStringLiteral("42"));
  EXPECT_EQ(server.requestsTo("POST", "/api/cloud/upload-complete").at(0).body, R"({"fileId":"42"})");
}

struct UploadFailureCase {
  const char* name;
  Json preparation;  // "URL" in uploadUrl stands for the fake blob URL
  int putStatus;
  const char* expected;
};

class UploadFailureTest : public UploadFileTest, public ::testing::WithParamInterface<UploadFailureCase> {};

TEST_P(UploadFailureTest, RaisesItsTextAndNeverConfirms) {
  Json preparation = GetParam().preparation;
  if (preparation.contains("uploadUrl") && preparation["uploadUrl"] == "URL") {
    preparation["uploadUrl"] = server.url(QStringLiteral("/blob/up")).toStdString();
  }
  server.answer("POST", "/api/cloud/upload-url", ScriptedAnswer::json(200, preparation));
  server.answer("PUT", "/blob/up", ScriptedAnswer::text(GetParam().putStatus, "<Error/>", "application/xml"));
  server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), GetParam().expected);
  EXPECT_EQ(confirmations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UploadFailureTest,
    ::testing::Values(
        UploadFailureCase{"NoUploadUrl", Json{{"ok", true}, {"fileId", "f"}}, 201, "Cloud-Upload konnte nicht vorbereitet werden."},
        UploadFailureCase{"NullFileId", Json{{"ok", true}, {"uploadUrl", "URL"}, {"fileId", nullptr}}, 201,
                          "Cloud-Upload konnte nicht vorbereitet werden."},
        UploadFailureCase{"PreparationRefused", Json{{"ok", false}, {"message", "Speicher voll"}}, 201, "Speicher voll"},
        UploadFailureCase{"BlobForbidden", Json{{"ok", true}, {"uploadUrl", "URL"}, {"fileId", "f"}}, 403,
                          "Cloud-Upload fehlgeschlagen (403)."},
        UploadFailureCase{"BlobUnauthorizedIsNotRenewed", Json{{"ok", true}, {"uploadUrl", "URL"}, {"fileId", "f"}}, 401,
                          "Cloud-Upload fehlgeschlagen (401)."}),
    [](const ::testing::TestParamInfo<UploadFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UploadFileTest, APlainHttpUrlToAnotherMachineGetsNoBytes) {
  for (const char* url : {"http://blob.example.com/up?sig=x", "ftp://127.0.0.1/up"}) {
    server.answer("POST", "/api/cloud/upload-url",
                  ScriptedAnswer::json(200, Json{{"ok", true}, {"uploadUrl", url}, {"fileId", "f"}}));
    EXPECT_EQ(cloudErrorOf(upload(std::nullopt)),
              "Cloud-Upload abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).")
        << url;
  }
  EXPECT_EQ(server.requests().size(), 2u) << "only the two preparations";
  EXPECT_EQ(confirmations(), 0u);
}

TEST_F(UploadFileTest, AMissingLocalFileIsNotOpenedAndSendsNothing) {
  grantUpload();
  for (const QString& gone : {folder.file(QStringLiteral("root/gone.pdf")), folder.file(QStringLiteral("root"))}) {
    local = gone;
    EXPECT_THROW(upload(std::nullopt), LocalFileChanged) << gone.toStdString();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadFileTest, AFileChangedDuringThePutIsNotConfirmed) {
  grantUpload();
  const QString path = local;
  // The blob store answers only after the file changed: once appended to,
  // once rewritten with the same size but a new modification time.
  server.handle("PUT", "/blob/up", [path](const RecordedRequest&) {
    QFile file(path);
    file.open(QIODevice::Append);
    file.write(" and more");
    return ScriptedAnswer::text(201, "", std::nullopt);
  });
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), "Die lokale Datei wurde während des Uploads geändert.");

  server.handle("PUT", "/blob/up", [path](const RecordedRequest&) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    return ScriptedAnswer::text(201, "", std::nullopt);
  });
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), "Die lokale Datei wurde während des Uploads geändert.");
  EXPECT_EQ(confirmations(), 0u);
}

// --- downloadFile ---

class DownloadFileTest : public CloudApiTest {
 protected:
  void SetUp() override {
    CloudApiTest::SetUp();
    signIn();
  }

  void grantDownload(ScriptedAnswer blob) {
    server.answer("POST", "/api/cloud/download-url",
                  ScriptedAnswer::json(200, Json{{"ok", true},
                                                 {"downloadUrl", server.url(QStringLiteral("/blob/down?sig=x%2Fy")).toStdString()}}));
    server.answer("GET", "/blob/down", std::move(blob));
  }

  QStringList entriesOf(const QString& relative) const {
    return QDir(folder.file(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }
};

TEST_F(DownloadFileTest, PreparesWithTheTrimmedIdAndWritesIntoNewFolders) {
  grantDownload(ScriptedAnswer::text(200, "cloud bytes", "application/octet-stream"));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/a/b/c.txt"));
  runSync(service.downloadFile(QStringLiteral("  f-7 "), target));
  EXPECT_EQ(folder.read(QStringLiteral("root/a/b/c.txt")), QByteArray("cloud bytes"));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/cloud/download-url");
  EXPECT_EQ(requests[0].body, R"({"fileId":"f-7"})");
  EXPECT_EQ(requests[1].path, "/blob/down");
  EXPECT_EQ(requests[1].query, "sig=x%2Fy");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(DownloadFileTest, AFileThatAppearsAtTheTargetMeanwhileStays) {
  grantDownload(ScriptedAnswer::text(200, "cloud bytes", "text/plain"));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/c.txt"));
  folder.write(QStringLiteral("root/c.txt"), "a much longer local content");
  EXPECT_THROW(runSync(service.downloadFile(QStringLiteral("f"), target)), AnchoredWriteRefused);
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("a much longer local content"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, RefusalsPutNothingInPlace) {
  folder.write(QStringLiteral("root/c.txt"), "local");
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.txt"));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("   "), target)), "Cloud-Datei-ID fehlt.");
  EXPECT_TRUE(server.requests().empty());

  server.answer("POST", "/api/cloud/download-url", ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", nullptr}}));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)), "Cloud-Download konnte nicht vorbereitet werden.");

  grantDownload(ScriptedAnswer::text(404, "<Error>BlobNotFound</Error>", "application/xml"));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)), "Cloud-Download fehlgeschlagen (404).");
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("local"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, APlainHttpUrlToAnotherMachineIsNotFetched) {
  folder.write(QStringLiteral("root/c.txt"), "local");
  server.answer("POST", "/api/cloud/download-url",
                ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", "http://blob.example.com/down?sig=x"}}));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.txt"));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)),
            "Cloud-Download abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).");
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("local"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, ACutTransferKeepsTheOldContentAndNoTemporaryFile) {
  folder.write(QStringLiteral("root/c.bin"), "good old content");
  ScriptedAnswer cut;
  cut.contentType = "application/octet-stream";
  cut.patternLength = 2 * 1024 * 1024;
  cut.cutAfterBytes = 700 * 1024;
  grantDownload(cut);
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.bin"));
  EXPECT_THROW(runSync(service.downloadFile(QStringLiteral("f"), target)), HttpError);
  EXPECT_EQ(folder.read(QStringLiteral("root/c.bin")), QByteArray("good old content"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.bin")});
}

}  // namespace

