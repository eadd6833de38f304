/*
 * Checks listing, uploading and downloading of cloud files against the fake server, which also
 * plays the blob store. Lists are read in two forms, as raw JSON objects and as typed entries, and
 * have to survive other charsets, compression, great length and faults late in the body. An upload
 * prepares, puts the bytes to a signed URL and confirms, unless the local file changed meanwhile.
 * A download prepares, fetches the blob whole or in ranges, and puts the finished file in place or
 * nothing at all. Recorded requests and folder listings show that failures leave no confirmation
 * and no stray file.
 */
#include <QDir>
#include <QFileInfo>

#include <QCryptographicHash>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>

#include "cloud_api_fixture.h"
#include "support/anchored_files.h"

namespace {

using namespace cloud_test;

// --- listCloudFiles ---

struct ListCase {
  const char* name;
  ScriptedAnswer answer;
  // Compared with its order, so the rows also check that entries are not rearranged.
  std::vector<Json> expected;
};

class ListCloudFilesTest : public CloudApiTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListCloudFilesTest, ReadsTheFileListLeniently) {
  signIn();
  server.answer("GET", "/api/cloud/files", GetParam().answer);
  EXPECT_EQ(runSync(service.listCloudFiles()), GetParam().expected);
}

// A "files" that is null, missing or an object counts as an empty list, not as an error. In a
// mixed array the 3 and the "x" are dropped while "b" stays ahead of "a". An "ok" of false is
// ignored here, unlike in the authorised POST.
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
    // The id is a number and the size a text, and the keys are unsorted; the dump below shows that
    // the raw list changes neither types nor order.
    files.push_back(Json{{"relativePath", "folder/file-" + std::to_string(i) + ".txt"}, {"id", i}, {"sizeBytes", "12"}});
  }
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json{{"files", files}}));
  const std::vector<Json> listed = runSync(service.listCloudFiles());
  // Fatal so that a short list stops here and not at the access to index 99,999.
  ASSERT_EQ(listed.size(), 100'000u);
  EXPECT_EQ(listed[99'999].dump(), R"({"relativePath":"folder/file-99999.txt","id":99999,"sizeBytes":"12"})");
}

TEST_F(CloudApiTest, ListReadsAnAnswerByItsCharset) {
  signIn();
  // The same word arrives in two encodings: ü is the single byte FC in Latin-1 and the pair C3 BC
  // in UTF-8. The second answer names no charset and must be read as UTF-8.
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
  // The HTML body offers no message, so the fallback with the status is raised.
  EXPECT_EQ(cloudErrorOf(service.listCloudFiles()), "Cloud-Dateien konnten nicht geladen werden (502).");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json::array()));
  EXPECT_EQ(cloudErrorOf(service.listCloudFiles()), "Unerwartete API-Antwort.");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, "not json", "application/json"));
  // Text that is not JSON comes out as the parser's own exception; it is not turned into a cloud
  // error.
  EXPECT_THROW(runSync(service.listCloudFiles()), Json::parse_error);
  // The byte FF cannot occur in UTF-8, so decoding fails before the JSON is looked at and an
  // HttpError is raised.
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, "{\"files\":[\"\xff\"]}", "application/json"));
  EXPECT_THROW(runSync(service.listCloudFiles()), HttpError);
}

// --- listRemoteFiles ---

std::vector<std::string> shown(const QList<RemoteCloudFile>& entries) {
  // Puts an entry on one line as id, path, size, type and time, with "-" for an absent value, so a
  // mismatch prints readably.
  std::vector<std::string> lines;
  for (const RemoteCloudFile& e : entries) {
    lines.push_back(e.id().toStdString() + "|" + e.relativePath().toStdString() + "|" + std::to_string(e.size) + "|" +
                    e.mimeType.value_or(QStringLiteral("-")).toStdString() + "|" +
                    (e.updatedAt ? e.updatedAt->toIso8601String().toStdString() : std::string("-")));
  }
  return lines;
}

// The entries arrive whole however the answer is framed and encoded, and a
// body cut short gives none.
struct EntriesCase {
  const char* name;
  ScriptedAnswer answer;
  std::vector<std::string> expected;  // empty with `fails`
  // Defaults to false so that rows expecting entries can leave it out.
  bool fails = false;
};

// Prints the name alone; without this the test library would dump the row's contents on a failure.
void PrintTo(const EntriesCase& c, std::ostream* out) { *out << c.name; }

class ListRemoteFilesTest : public CloudApiTest, public ::testing::WithParamInterface<EntriesCase> {};

TEST_P(ListRemoteFilesTest, ReadsTheEntries) {
  signIn();
  server.answer("GET", "/api/cloud/files", GetParam().answer);
  // A cut or undecodable answer must throw instead of returning the entries read up to that point.
  if (GetParam().fails) {
    EXPECT_THROW(runSync(service.listRemoteFiles()), HttpError);
  } else {
    EXPECT_EQ(shown(runSync(service.listRemoteFiles())), GetParam().expected);
  }
  // The list of a large account is worth compressing; the service may.
  EXPECT_EQ(server.requestsTo("GET", "/api/cloud/files").back().header("Accept-Encoding"), "gzip, deflate");
}

// Takes and returns the answer by value so that a table row can limit its bytes within one
// expression.
ScriptedAnswer cutAfter(ScriptedAnswer answer, std::uint64_t bytes) {
  answer.cutAfterBytes = bytes;
  return answer;
}

// The first part is a raw literal, so its two backslashes reach the JSON as an escape for one. The
// second part is an ordinary literal because it needs byte escapes: C3 BC for ü and four bytes for
// the globe. The second entry has no time and a size of 0.
const std::string kTwoEntries =
    R"({"ok":true,"files":[{"id":"a","relativePath":"Ordner\\x.txt","sizeBytes":3,"mimeType":"text/plain","updatedAt":"2025-01-02T03:04:05.678Z"},)"
    "{\"id\":\"b\",\"relativePath\":\"M\xc3\xbcll \xf0\x9f\x8c\x8d.txt\",\"sizeBytes\":0,\"mimeType\":\"text/plain\"}]}";

// A backslash in a path is read as a slash, and the Latin-1 entry takes its path from "name"
// because "relativePath" is missing, with size 0. The cuts at 40 and 80 bytes fall inside the
// body, once compressed and once plain.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListRemoteFilesTest,
    ::testing::Values(
        EntriesCase{"Utf8", ScriptedAnswer::text(200, kTwoEntries, "application/json; charset=utf-8"),
                    {"a|Ordner/x.txt|3|text/plain|2025-01-02T03:04:05.678Z", "b|Müll 🌍.txt|0|text/plain|-"}},
        EntriesCase{"Latin1", ScriptedAnswer::text(200, "{\"files\":[{\"id\":\"m\",\"name\":\"M\xfcll.txt\"}]}",
                                                   "application/json; charset=iso-8859-1"),
                    {"m|Müll.txt|0|-|-"}},
        EntriesCase{"Deflated", ScriptedAnswer::text(200, kTwoEntries, "application/json; charset=utf-8").deflated(),
                    {"a|Ordner/x.txt|3|text/plain|2025-01-02T03:04:05.678Z", "b|Müll 🌍.txt|0|text/plain|-"}},
        EntriesCase{"DeflatedCutShort", cutAfter(ScriptedAnswer::text(200, kTwoEntries, "application/json").deflated(), 40), {}, true},
        EntriesCase{"NoFiles", ScriptedAnswer::text(200, "{\"ok\":true}", "application/json"), {}},
        EntriesCase{"CutShort", cutAfter(ScriptedAnswer::text(200, kTwoEntries, "application/json"), 80), {}, true},
        EntriesCase{"InvalidUtf8", ScriptedAnswer::text(200, "{\"files\":[{\"id\":\"\xff\"}]}", "application/json"), {}, true}),
    [](const ::testing::TestParamInfo<EntriesCase>& info) { return std::string(info.param.name); });

// The entries are read as the answer arrives; it fails as a whole answer
// read at once would, whatever part of it is at fault.
TEST_F(CloudApiTest, ListRemoteFilesFailuresNameTheirCause) {
  signIn();
  std::string many = "{\"files\":[";
  // Builds 20,000 entries of about 30 bytes, some 600 KB, so that faults near the end come long
  // after the first entries were read.
  for (int i = 0; i < 20'000; ++i) many += (i ? ",{\"id\":\"f-" : "{\"id\":\"f-") + std::to_string(i) + "\",\"path\":\"a.txt\"}";
  many += "]}";
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(502, "<html>Bad gateway</html>", "text/html"));
  EXPECT_EQ(cloudErrorOf(service.listRemoteFiles()), "Cloud-Dateien konnten nicht geladen werden (502).");
  // The array holds an object that looks like an entry; it must still be refused because the top
  // level is not an object.
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json::array({Json{{"id", "a"}}})));
  EXPECT_EQ(cloudErrorOf(service.listRemoteFiles()), "Unerwartete API-Antwort.");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, "not json", "application/json"));
  EXPECT_THROW(runSync(service.listRemoteFiles()), Json::parse_error);
  // Replaces the closing "]}" with ",}", so the syntax error sits behind the last entry.
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, many.substr(0, many.size() - 2) + ",}", "application/json"));
  EXPECT_THROW(runSync(service.listRemoteFiles()), Json::parse_error) << "a fault after many entries were read";
  std::string badLate = many;
  // Puts the bad byte 100 bytes before the end, inside one of the last entries.
  badLate.insert(badLate.size() - 100, "\xff");
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, badLate, "application/json"));
  EXPECT_THROW(runSync(service.listRemoteFiles()), HttpError) << "bytes not UTF-8 after many entries were read";
  // Leaves out the last 10 bytes, so nearly the whole list has been received when the transfer
  // ends early.
  server.answer("GET", "/api/cloud/files", cutAfter(ScriptedAnswer::text(200, many, "application/json"), many.size() - 10));
  EXPECT_THROW(runSync(service.listRemoteFiles()), HttpError) << "cut short after many entries were read";
  // The same text without a fault is read in full, which shows that the failures above came from
  // the faults and not from the list itself.
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::text(200, many, "application/json"));
  EXPECT_EQ(runSync(service.listRemoteFiles()).size(), 20'000);
}

// Large enough to arrive in many pieces; every entry in its place.
TEST_F(CloudApiTest, ListRemoteFilesReadsAHugeAnswer) {
  signIn();
  Json files = Json::array();
  for (int i = 0; i < 50'000; ++i) {
    // Size and type depend on the index, so an entry that is mixed up with a neighbour is noticed.
    files.push_back(Json{{"id", "f-" + std::to_string(i)}, {"relativePath", "Ordner/" + std::to_string(i) + ".txt"},
                         {"sizeBytes", i}, {"mimeType", i % 2 ? "text/plain" : "image/png"}});
  }
  server.answer("GET", "/api/cloud/files", ScriptedAnswer::json(200, Json{{"files", files}}));
  const QList<RemoteCloudFile> entries = runSync(service.listRemoteFiles());
  ASSERT_EQ(entries.size(), 50'000);
  // Both ends and two places between, with even and odd indices: 12,345 is odd and expects
  // "text/plain", 0 is even and expects "image/png".
  for (const int i : {0, 1, 12'345, 49'999}) {
    EXPECT_EQ(shown({entries[i]}).front(),
              "f-" + std::to_string(i) + "|Ordner/" + std::to_string(i) + ".txt|" + std::to_string(i) + "|" +
                  (i % 2 ? "text/plain" : "image/png") + "|-");
  }
}

// --- uploadFile ---

class UploadFileTest : public CloudApiTest {
 protected:
  void SetUp() override {
    CloudApiTest::SetUp();
    signIn();
    // These are 16 bytes, the number the tests expect as size and as Content-Length.
    local = folder.write(QStringLiteral("root/Report.pdf"), "%PDF-1.7 content");
  }

  // Scripts the three steps in the order they are used: preparation, PUT and confirmation. The
  // signed query contains %2B, which would become a plus if the URL were decoded on the way.
  void grantUpload(const std::string& fileId = "f-9") {
    server.answer("POST", "/api/cloud/upload-url",
                  ScriptedAnswer::json(200, Json{{"ok", true},
                                                 {"uploadUrl", server.url(QStringLiteral("/blob/up?sv=1&sig=a%2Bb")).toStdString()},
                                                 {"fileId", fileId}}));
    server.answer("PUT", "/blob/up", ScriptedAnswer::text(201, "", std::nullopt));
    server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  }

  Task<FerrolynCloudUploadResult> upload(std::optional<QString> existingId) {
    // readableAt is called together with uploadFile and not inside the task, so a file that cannot
    // be opened throws at the call itself.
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
  // The time comes from the fixture's clock and so can be compared exactly.
  EXPECT_EQ(result.uploadedAt, DateTime::fromMicroseconds(kNowMicros, false));

  const std::vector<RecordedRequest> requests = server.requests();
  // Fatal because the steps are addressed by index below.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/api/cloud/upload-url");
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(requests[0].body,
            R"({"fileName":"Report.pdf","relativePath":"Docs/Report.pdf","mimeType":"application/pdf","sizeBytes":16,"desktopSync":true})");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].path, "/blob/up");
  EXPECT_EQ(requests[1].query, "sv=1&sig=a%2Bb") << "the pre-signed URL is used exactly as received";
  EXPECT_EQ(requests[1].header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/pdf");
  EXPECT_EQ(requests[1].header("Content-Length"), "16");
  // The blob store is reached by the signed URL alone; the session goes to the service's own
  // endpoints, as the bearer on the confirmation shows.
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].body, "%PDF-1.7 content");
  EXPECT_EQ(requests[2].path, "/api/cloud/upload-complete");
  EXPECT_EQ(requests[2].body, R"({"fileId":"f-9"})");
  EXPECT_EQ(bearerOf(requests[2]), "Bearer session-1");
}

// An existing id makes the upload replace that file, so a blank one has to be left out of the body
// rather than sent as an empty text.
TEST_F(UploadFileTest, SendsATrimmedExistingIdOnlyWhenItIsNotBlank) {
  grantUpload();
  runSync(upload(QStringLiteral("  f-1 ")));
  runSync(upload(QStringLiteral("   ")));
  const auto preparations = server.requestsTo("POST", "/api/cloud/upload-url");
  EXPECT_EQ(preparations[0].jsonBody()["fileId"], "f-1");
  EXPECT_EQ(preparations[0].jsonBody().back(), "f-1") << "fileId comes last";
  EXPECT_FALSE(preparations[1].jsonBody().contains("fileId"));
}

// The service accepts a numeric id, and from then on it is text: 42 is confirmed as "42" and
// returned the same way.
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

// The PUT and the confirmation are scripted in all rows, so a step taken by mistake would succeed
// and be counted.
TEST_P(UploadFailureTest, RaisesItsTextAndNeverConfirms) {
  Json preparation = GetParam().preparation;
  // contains is asked first because reading a missing key with [] would add it as null, and the
  // row without an uploadUrl would no longer test a missing one.
  if (preparation.contains("uploadUrl") && preparation["uploadUrl"] == "URL") {
    // The server's address is known at run time and not when the table is built, hence the
    // replacement.
    preparation["uploadUrl"] = server.url(QStringLiteral("/blob/up")).toStdString();
  }
  server.answer("POST", "/api/cloud/upload-url", ScriptedAnswer::json(200, preparation));
  server.answer("PUT", "/blob/up", ScriptedAnswer::text(GetParam().putStatus, "<Error/>", "application/xml"));
  server.answer("POST", "/api/cloud/upload-complete", ScriptedAnswer::json(200, Json{{"ok", true}}));
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), GetParam().expected);
  EXPECT_EQ(confirmations(), 0u);
}

// A null fileId counts as missing, and a refusal keeps the server's own text. A 401 from the blob
// store fails at once, because a new session would not change the signed URL.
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
  // The first URL is plain http to another host, the second uses ftp although it points to this
  // machine. Plain http to the local fake server is accepted elsewhere in these tests.
  for (const char* url : {"http://blob.example.com/up?sig=x", "ftp://127.0.0.1/up"}) {
    server.answer("POST", "/api/cloud/upload-url",
                  ScriptedAnswer::json(200, Json{{"ok", true}, {"uploadUrl", url}, {"fileId", "f"}}));
    EXPECT_EQ(cloudErrorOf(upload(std::nullopt)),
              "Cloud-Upload abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).")
        << url;
  }
  // One preparation for each of the two URLs and no PUT, so the refusal comes before a connection
  // is made.
  EXPECT_EQ(server.requests().size(), 2u) << "only the two preparations";
  EXPECT_EQ(confirmations(), 0u);
}

TEST_F(UploadFileTest, AMissingLocalFileIsNotOpenedAndSendsNothing) {
  grantUpload();
  // One path does not exist and the other is a folder; neither can be read as a file.
  for (const QString& gone : {folder.file(QStringLiteral("root/gone.pdf")), folder.file(QStringLiteral("root"))}) {
    local = gone;
    // The call is not passed to runSync: the exception comes while the arguments are made, before
    // a task exists.
    EXPECT_THROW(upload(std::nullopt), LocalFileChanged) << gone.toStdString();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadFileTest, AFileChangedDuringThePutIsNotConfirmed) {
  grantUpload();
  // Copied because the handlers keep it by value.
  const QString path = local;
  // The blob store answers only after the file changed: once appended to,
  // once rewritten with the same size but a new modification time.
  server.handle("PUT", "/blob/up", [path](const RecordedRequest&) {
    // The file is closed when it leaves the handler's scope, so the added bytes are written before
    // the answer goes out.
    QFile file(path);
    file.open(QIODevice::Append);
    file.write(" and more");
    return ScriptedAnswer::text(201, "", std::nullopt);
  });
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), "Die lokale Datei wurde während des Uploads geändert.");

  server.handle("PUT", "/blob/up", [path](const RecordedRequest&) {
    // Leaves the access time alone and sets the modification time to another moment, so size and
    // content are equal and the time is the one difference left to notice.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 5}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
    return ScriptedAnswer::text(201, "", std::nullopt);
  });
  EXPECT_EQ(cloudErrorOf(upload(std::nullopt)), "Die lokale Datei wurde während des Uploads geändert.");
  // Covers both uploads, as the record is not cleared between them.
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
    // Serves both steps: the service hands out a signed URL on the same fake server, and that path
    // then answers with the given blob. The escape %2F shows whether the query is passed on
    // unchanged.
    server.answer("POST", "/api/cloud/download-url",
                  ScriptedAnswer::json(200, Json{{"ok", true},
                                                 {"downloadUrl", server.url(QStringLiteral("/blob/down?sig=x%2Fy")).toStdString()}}));
    server.answer("GET", "/blob/down", std::move(blob));
  }

  QStringList entriesOf(const QString& relative) const {
    // Hidden entries are included, so a temporary file left behind under a dotted name would be
    // found.
    return QDir(folder.file(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }
};

TEST_F(DownloadFileTest, PreparesWithTheTrimmedIdAndWritesIntoNewFolders) {
  grantDownload(ScriptedAnswer::text(200, "cloud bytes", "application/octet-stream"));
  // The folders a and b do not exist yet; the write has to create them.
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/a/b/c.txt"));
  runSync(service.downloadFile(QStringLiteral("  f-7 "), target));
  EXPECT_EQ(folder.read(QStringLiteral("root/a/b/c.txt")), QByteArray("cloud bytes"));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/cloud/download-url");
  EXPECT_EQ(requests[0].body, R"({"fileId":"f-7"})");
  EXPECT_EQ(requests[1].path, "/blob/down");
  EXPECT_EQ(requests[1].query, "sig=x%2Fy");
  // The signed URL carries the right to read, so the session must not be sent along.
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
}

TEST_F(DownloadFileTest, AFileThatAppearsAtTheTargetMeanwhileStays) {
  grantDownload(ScriptedAnswer::text(200, "cloud bytes", "text/plain"));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/c.txt"));
  // Written after the target was prepared, so the clash can be noticed only when the finished file
  // is put in place. The content is longer than the download, and a partial overwrite would leave
  // a visible mixture.
  folder.write(QStringLiteral("root/c.txt"), "a much longer local content");
  EXPECT_THROW(runSync(service.downloadFile(QStringLiteral("f"), target)), AnchoredWriteRefused);
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("a much longer local content"));
  // Also shows that the temporary file of the refused download is gone.
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, RefusalsPutNothingInPlace) {
  folder.write(QStringLiteral("root/c.txt"), "local");
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.txt"));
  // A blank id is refused before the preparation, so the server sees no request.
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("   "), target)), "Cloud-Datei-ID fehlt.");
  EXPECT_TRUE(server.requests().empty());

  // A null URL counts as missing, even though "ok" is true.
  server.answer("POST", "/api/cloud/download-url", ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", nullptr}}));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)), "Cloud-Download konnte nicht vorbereitet werden.");

  grantDownload(ScriptedAnswer::text(404, "<Error>BlobNotFound</Error>", "application/xml"));
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)), "Cloud-Download fehlgeschlagen (404).");
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("local"));
  // The neighbour is still alone in the folder: d.txt was not created by any of the three
  // failures, and the same target could be used for all of them.
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, APlainHttpUrlToAnotherMachineIsNotFetched) {
  folder.write(QStringLiteral("root/c.txt"), "local");
  server.answer("POST", "/api/cloud/download-url",
                ScriptedAnswer::json(200, Json{{"ok", true}, {"downloadUrl", "http://blob.example.com/down?sig=x"}}));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.txt"));
  // The check is on the URL in the answer, before the blob is requested.
  EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)),
            "Cloud-Download abgelehnt: Der Dienst nannte für die Datei keine sichere Adresse (https).");
  EXPECT_EQ(folder.read(QStringLiteral("root/c.txt")), QByteArray("local"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.txt")});
}

TEST_F(DownloadFileTest, ACutTransferKeepsTheOldContentAndNoTemporaryFile) {
  folder.write(QStringLiteral("root/c.bin"), "good old content");
  ScriptedAnswer cut;
  cut.contentType = "application/octet-stream";
  // Announces 2 MiB and stops after 700 KiB, so a good part has been received when the connection
  // ends.
  cut.patternLength = 2 * 1024 * 1024;
  cut.cutAfterBytes = 700 * 1024;
  grantDownload(cut);
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.bin"));
  // A short body is a transport fault and therefore an HttpError, not a cloud error with a status.
  EXPECT_THROW(runSync(service.downloadFile(QStringLiteral("f"), target)), HttpError);
  EXPECT_EQ(folder.read(QStringLiteral("root/c.bin")), QByteArray("good old content"));
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.bin")});
}

// --- downloads in ranges ---

// What the blob store does to the GET with index `request` (0: the first).
struct RangeCase {
  const char* name;
  // Whole200 ignores the range, CutShort stops halfway, LongerBody sends 100 bytes too many,
  // OtherTotal names a size one byte larger, and Changed412 refuses because the version no longer
  // matches.
  enum class Fault { None, Whole200, CutShort, LongerBody, OtherTotal, Changed412 } fault;
  // The value -1 matches no request, so the fault is not used.
  int request;
  // Empty when the file comes down whole; else the cloud error's text, or
  // "HttpError".
  std::string failure;
};

class RangedDownloadTest : public DownloadFileTest, public ::testing::WithParamInterface<RangeCase> {
 protected:
  static constexpr std::uint64_t kTotal = 300'000;  // a first chunk and four ranges of at most 64 KiB

  void SetUp() override {
    DownloadFileTest::SetUp();
    // The small chunk makes a blob of 300,000 bytes need several ranges. The variable holds for
    // the whole process and has to be set before the download starts.
    qputenv("FERROLYN_DOWNLOAD_CHUNK_KIB", "64");
  }
  // Without this, later tests in the same process would also download in chunks of 64 KiB.
  void TearDown() override { qunsetenv("FERROLYN_DOWNLOAD_CHUNK_KIB"); }

  // Serves the pattern blob as a store with ranges does, with the row's fault.
  void serveRanges(const RangeCase& row) {
    // Sets up the preparation step; its blob answer is a filler that the handler below replaces.
    grantDownload(ScriptedAnswer{});
    // The row is copied and the counter shared because the handler outlives this call. Being
    // atomic, the counter gives each request its own index even when requests overlap.
    server.handle("GET", "/blob/down", [row, seen = std::make_shared<std::atomic<int>>(0)](const RecordedRequest& request) {
      const int index = (*seen)++;
      const RangeCase::Fault fault = index == row.request ? row.fault : RangeCase::Fault::None;
      if (fault == RangeCase::Fault::Changed412) return ScriptedAnswer::text(412, "ConditionNotMet", "application/xml");
      ScriptedAnswer answer;
      answer.contentType = "application/octet-stream";
      // Names the version of the blob, which later ranges have to repeat in If-Match.
      answer.headers.emplace_back("ETag", "\"v1\"");
      const std::string range = request.header("Range").value_or("");
      // rfind with position 0 tests for a prefix. A request without a range, or the fault that
      // ignores it, gets the whole blob.
      if (fault == RangeCase::Fault::Whole200 || range.rfind("bytes=", 0) != 0) {
        answer.patternLength = kTotal;
        return answer;
      }
      // The 6 skips "bytes=", and the number ends at the dash.
      const std::uint64_t first = std::strtoull(range.c_str() + 6, nullptr, 10);
      // The end is inclusive and held to the last byte, 299,999, as a store does when a range
      // reaches past the blob.
      const std::uint64_t last = std::min<std::uint64_t>(std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 10), kTotal - 1);
      answer.status = 206;
      answer.patternFrom = first;
      // Both ends count: 262,144 to 299,999 gives 37,856 bytes.
      answer.patternLength = last - first + 1;
      // A different total in a later answer means that the range belongs to another blob, even if
      // its own bytes look right.
      const std::uint64_t total = fault == RangeCase::Fault::OtherTotal ? kTotal + 1 : kTotal;
      answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + '-' + std::to_string(last) + '/' +
                                                       std::to_string(total));
      // For a range of 65,536 bytes the transfer stops after 32,768 while the headers still
      // promise the full length.
      if (fault == RangeCase::Fault::CutShort) answer.cutAfterBytes = *answer.patternLength / 2;
      // Comes after Content-Range was written, so the header names the range asked for and the
      // body exceeds it.
      if (fault == RangeCase::Fault::LongerBody) *answer.patternLength += 100;
      return answer;
    });
  }

  // The ranges asked for after the first cover the rest once, each of the
  // version the first answer named.
  void expectEachByteAskedOnce() {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    for (const RecordedRequest& request : server.requestsTo("GET", "/blob/down")) {
      const std::string range = request.header("Range").value_or("");
      ASSERT_EQ(range.rfind("bytes=", 0), 0u);
      const std::uint64_t first = std::strtoull(range.c_str() + 6, nullptr, 10);
      asked.emplace_back(first, std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 10));
      // The first request cannot name a version, as none is known yet; the later ones must, or
      // parts of two versions could be joined.
      EXPECT_EQ(request.header("If-Match"), first == 0 ? std::nullopt : std::optional<std::string>("\"v1\""));
      EXPECT_EQ(request.header("Accept-Encoding"), std::nullopt) << "a blob's bytes come as stored";
    }
    // Ranges may reach the server in another order than their position in the file.
    std::sort(asked.begin(), asked.end());
    // 300,000 divided by 65,536 gives four full ranges and a fifth of 37,856 bytes.
    ASSERT_EQ(asked.size(), 5u);
    std::uint64_t next = 0;
    for (const auto& [first, last] : asked) {
      // Each range has to start right behind the one before, so a gap and an overlap both fail.
      EXPECT_EQ(first, next);
      next = last + 1;
    }
    // The last range ends exactly at byte 299,999, so the service does not ask past the size it
    // has learned.
    EXPECT_EQ(next, kTotal);
  }
};

TEST_P(RangedDownloadTest, PutsTheWholeBlobInPlaceOrNothing) {
  const RangeCase& row = GetParam();
  // A neighbour whose content must stay as it is in all rows.
  folder.write(QStringLiteral("root/c.bin"), "local");
  serveRanges(row);
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/d.bin"));
  if (row.failure.empty()) {
    runSync(service.downloadFile(QStringLiteral("f"), target));
    const QByteArray expected = QByteArray::fromStdString(FakeHttpServer::patternBytes(0, kTotal));
    EXPECT_EQ(folder.read(QStringLiteral("root/d.bin")), expected);
    // The digest kept by the write must be that of the bytes in file order, whatever order the
    // ranges came in.
    EXPECT_EQ(target.sha1(), QString::fromLatin1(QCryptographicHash::hash(expected, QCryptographicHash::Sha1).toHex()));
    EXPECT_EQ(entriesOf(QStringLiteral("root")), (QStringList{QStringLiteral("c.bin"), QStringLiteral("d.bin")}));
    // Left out for the other successful row, whose first answer brings the whole blob, so the
    // count of five ranges does not apply.
    if (row.fault == RangeCase::Fault::None) expectEachByteAskedOnce();
    return;
  }
  // The word is a marker for the exception type and not a text to compare.
  if (row.failure == "HttpError") {
    EXPECT_THROW(runSync(service.downloadFile(QStringLiteral("f"), target)), HttpError);
  } else {
    EXPECT_EQ(cloudErrorOf(service.downloadFile(QStringLiteral("f"), target)), row.failure);
  }
  EXPECT_EQ(folder.read(QStringLiteral("root/c.bin")), QByteArray("local"));
  // The target is absent after a failure, and so is a half-filled temporary file.
  EXPECT_EQ(entriesOf(QStringLiteral("root")), QStringList{QStringLiteral("c.bin")});
}

// A whole answer is welcome for request 0, because it holds the complete file, but not for request
// 2, where a part was expected. Lengths and totals that do not fit end as HttpError; the 412 is a
// proper refusal and is reported with its status.
INSTANTIATE_TEST_SUITE_P(
    Cases, RangedDownloadTest,
    ::testing::Values(RangeCase{"AllRangesServed", RangeCase::Fault::None, -1, ""},
                      RangeCase{"FirstRangeAnsweredWhole", RangeCase::Fault::Whole200, 0, ""},
                      RangeCase{"FirstRangeCutShort", RangeCase::Fault::CutShort, 0, "HttpError"},
                      RangeCase{"LaterRangeCutShort", RangeCase::Fault::CutShort, 3, "HttpError"},
                      RangeCase{"LaterRangeAnsweredWhole", RangeCase::Fault::Whole200, 2, "HttpError"},
                      RangeCase{"FirstRangeLongerThanAsked", RangeCase::Fault::LongerBody, 0, "HttpError"},
                      RangeCase{"LaterRangeLongerThanAsked", RangeCase::Fault::LongerBody, 2, "HttpError"},
                      RangeCase{"LaterRangeOfAnotherSize", RangeCase::Fault::OtherTotal, 4, "HttpError"},
                      RangeCase{"BlobChangedBetweenRanges", RangeCase::Fault::Changed412, 1,
                                "Cloud-Download fehlgeschlagen (412)."}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

// An empty blob has no byte to ask for: the store refuses the range (416)
// and the plain GET brings the empty file.
TEST_F(DownloadFileTest, AnEmptyBlobRefusingTheRangeComesDownEmpty) {
  grantDownload(ScriptedAnswer{});
  server.handle("GET", "/blob/down", [](const RecordedRequest& request) {
    // Tells the two attempts apart by the Range header: with one the store refuses, without one it
    // sends an empty body.
    if (request.header("Range")) return ScriptedAnswer::text(416, "InvalidRange", "application/xml");
    return ScriptedAnswer::text(200, "", "application/octet-stream");
  });
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("root/e.bin"));
  runSync(service.downloadFile(QStringLiteral("f"), target));
  EXPECT_EQ(folder.read(QStringLiteral("root/e.bin")), QByteArray());
  // The SHA-1 of no bytes at all, so the digest is valid even though nothing was written.
  EXPECT_EQ(target.sha1(), QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
  // One request with a range and one without; more would mean that the refusal was retried.
  EXPECT_EQ(server.requestsTo("GET", "/blob/down").size(), 2u);
}

}  // namespace
