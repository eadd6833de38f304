/*
 * Runs HttpClient against a scripted FakeHttpServer and checks both ends of an exchange. A test
 * first scripts an answer for a method and path, then drives the client's task to its end with
 * runSync, and last compares the returned HttpResponse with the request the server recorded. A
 * status code, even a failing one, comes back as an answer, while a broken transfer surfaces as an
 * HttpError. Downloads to disk go through an AnchoredWrite made before the request, and the folder
 * is then inspected for the file and for leftovers.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/spawn.h"
#include "platform/http_client.h"
#include "support/anchored_files.h"
#include "support/fake_http_server.h"
#include "support/temp_folder.h"

namespace {

// GoogleTest builds a new fixture for each test, so recorded requests, scripted answers and files
// do not carry over. Members are destroyed in reverse order: the client goes before the server it
// talks to, and the folder goes last.
class HttpClientTest : public ::testing::Test {
 protected:
  // Every entry of the folder, hidden ones included.
  QStringList entriesOf(const QString& relative) const {
    // Sorted by name so that a test can compare the result with a literal list. Without the Hidden
    // flag a leftover temporary file with a leading dot would go unnoticed. A folder that does not
    // exist yields an empty list.
    return QDir(folder.file(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
  }

  TempFolder folder;
  FakeHttpServer server;
  HttpClient client;
};

TEST_F(HttpClientTest, SendsMethodPathQueryHeadersAndBody) {
  server.answer("POST", "/api/x", ScriptedAnswer::json(201, Json{{"ok", true}}));
  // The query holds an already encoded "ü" (%C3%BC). The check on the recorded query below fails
  // if the client decodes it or encodes the percent signs a second time.
  const HttpResponse answer = runSync(client.post(QUrl(server.url(QStringLiteral("/api/x?a=1&b=%C3%BC"))),
                                                  QByteArray(R"({"z":1,"a":2})"), "application/json",
                                                  {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(answer.statusCode, 201);
  EXPECT_EQ(answer.header("content-type"), QByteArray("application/json"));
  EXPECT_EQ(answer.text(), QStringLiteral(R"({"ok":true})"));

  const std::vector<RecordedRequest> requests = server.requests();
  // An ASSERT, because the lines below index the first element, which is undefined on an empty
  // vector.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/x");
  EXPECT_EQ(requests[0].query, "a=1&b=%C3%BC");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The body {"z":1,"a":2} is 13 bytes long. Its keys are deliberately out of alphabetical order,
  // so the body check also fails if the JSON is parsed and written again with sorted keys.
  EXPECT_EQ(requests[0].header("Content-Length"), "13");
  EXPECT_EQ(requests[0].body, R"({"z":1,"a":2})");
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

// A body goes out whole with its length announced, never chunked and never
// held back for a "100 Continue"; the upload's progress ends at its size.
TEST_F(HttpClientTest, SendsEveryBodyWholeWithItsLength) {
  struct Case {
    const char* method;
    std::uint64_t length;
  };
  // The empty bodies matter as much as the large one: a length of 0 must still be announced as
  // "Content-Length: 0" rather than left out.
  for (const Case& c : {Case{"POST", 0}, Case{"POST", 3}, Case{"PUT", 0}, Case{"PUT", 5'000'003}}) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.length));
    const QByteArray body = QByteArray::fromStdString(FakeHttpServer::patternBytes(0, c.length));
    // Gives each case a path of its own, such as /bodyPOST3, so that requestsTo finds exactly one
    // request although the loop shares one server.
    const std::string path = std::string("/body") + c.method + std::to_string(c.length);
    server.answer(c.method, path, ScriptedAnswer::text(201, "", std::nullopt));
    const QUrl url(server.url(QString::fromStdString(path)));
    // Starts at 0, so the empty PUT meets the progress check below whether or not a progress call
    // comes. For the large PUT the last call has to report 5,000,003.
    qint64 lastDone = 0;
    const HttpResponse answer =
        std::string(c.method) == "POST"
            ? runSync(client.post(url, body, "application/octet-stream"))
            : runSync(client.put(url, body, "application/octet-stream", {},
                                 [&lastDone](qint64 done, qint64) { lastDone = done; }));
    EXPECT_EQ(answer.statusCode, 201);
    const std::vector<RecordedRequest> sent = server.requestsTo(c.method, path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(c.length));
    EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(sent[0].header("Transfer-Encoding"), std::nullopt);
    EXPECT_EQ(sent[0].header("Expect"), std::nullopt);
    EXPECT_EQ(sent[0].bodySize, c.length);
    // Size and hash stand in for the body itself, which keeps a failure message short for five
    // megabytes. The recorded hash is hex text, hence toHex on the raw digest.
    EXPECT_EQ(sent[0].bodySha1, QCryptographicHash::hash(body, QCryptographicHash::Sha1).toHex().toStdString());
    if (std::string(c.method) == "PUT") {
      EXPECT_EQ(lastDone, static_cast<qint64>(c.length));
    }
  }
}

TEST_F(HttpClientTest, ReturnsEveryStatusAsAnAnswerWithItsBody) {
  // The client must not turn any of these into an exception or act on them by itself: 302, 401 and
  // 407 come back just like 404 or 500. A 204 has no body by the rules of HTTP, so its case
  // expects an empty one.
  for (int status : {204, 302, 400, 401, 403, 404, 407, 418, 500, 503}) {
    server.answer("GET", "/s" + std::to_string(status), ScriptedAnswer::text(status, status == 204 ? "" : "body", "text/plain"));
    const HttpResponse answer = runSync(client.get(QUrl(server.url(QStringLiteral("/s%1").arg(status)))));
    EXPECT_EQ(answer.statusCode, status);
    EXPECT_EQ(answer.body, status == 204 ? QByteArray() : QByteArray("body")) << status;
  }
}

// A body arrives in many pieces and is handed over whole, byte for byte;
// one cut short is a failure, never a shorter answer.
TEST_F(HttpClientTest, LargeBodiesArriveWholeOrFail) {
  struct Case {
    const char* path;
    std::uint64_t length;
    std::optional<std::uint64_t> cutAfter;
  };
  for (const Case& c : {Case{"/whole", 6'000'001, std::nullopt}, Case{"/cut", 6'000'001, 2'500'000},
                        Case{"/small", 3, std::nullopt}}) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, "", "application/octet-stream");
    // The text stays empty and the server generates the body from this length. In the cut case
    // 2,500,000 of the 6,000,001 bytes go out, so the client sees the connection end early and has
    // to throw.
    answer.patternLength = c.length;
    answer.cutAfterBytes = c.cutAfter;
    server.answer("GET", c.path, answer);
    if (c.cutAfter) {
      EXPECT_THROW(runSync(client.get(QUrl(server.baseUrl() + QString::fromLatin1(c.path)))), HttpError) << c.path;
      continue;
    }
    const HttpResponse got = runSync(client.get(QUrl(server.baseUrl() + QString::fromLatin1(c.path))));
    EXPECT_EQ(got.statusCode, 200) << c.path;
    // Compares inside EXPECT_TRUE because EXPECT_EQ would print both six-megabyte bodies on a
    // mismatch; the size is enough to spot a short one.
    EXPECT_TRUE(got.body.toStdString() == FakeHttpServer::patternBytes(0, c.length)) << c.path << ": " << got.body.size();
  }
}

// An answer comes decoded only to a caller that named encodings; any other
// gets the bytes as sent (a blob's bytes must arrive as stored). A decoded
// answer cut short or not decodable fails.
TEST_F(HttpClientTest, DecodesAnAnswerOnlyWhenTheCallerNamesEncodings) {
  // A run of one letter packs to a small fraction of its 200,000 bytes, so packed and decoded
  // answers cannot be mistaken for one another.
  const std::string text(200'000, 'x');
  struct Case {
    const char* name;
    bool asks;
    std::string body;
    std::optional<std::uint64_t> cutAfter;
    std::optional<QByteArray> expected;  // none: the request fails
  };
  const std::string packed = ScriptedAnswer::text(200, text, "application/json").deflated().body;
  for (const Case& c : {Case{"asked", true, packed, std::nullopt, QByteArray::fromStdString(text)},
                        Case{"not asked", false, packed, std::nullopt, QByteArray::fromStdString(packed)},
                        Case{"cut short", true, packed, packed.size() / 2, std::nullopt},
                        Case{"not deflate", true, "plain text, not a zlib stream", std::nullopt, std::nullopt}}) {
    ScriptedAnswer answer = ScriptedAnswer::text(200, c.body, "application/json");
    // The header is set by hand because the packed cases already hold deflated bytes. In the last
    // case it announces deflate over plain text, which must fail in decoding rather than reach the
    // caller undecoded.
    answer.headers = {{"Content-Encoding", "deflate"}};
    answer.cutAfterBytes = c.cutAfter;
    server.answer("GET", "/packed", answer);
    HttpHeaders headers;
    if (c.asks) headers.emplace_back("Accept-Encoding", "gzip, deflate");
    // Each call sends one request, so the throwing and the succeeding cases can share the same
    // setup and the last recorded request belongs to the current case.
    const auto get = [&] { return runSync(client.get(QUrl(server.url(QStringLiteral("/packed"))), headers)); };
    if (!c.expected) {
      EXPECT_THROW(get(), HttpError) << c.name;
      continue;
    }
    EXPECT_EQ(get().body, *c.expected) << c.name;
    // When the caller named no encoding, the header must be absent altogether. A client that added
    // its own would invite packed bytes the caller did not ask for.
    EXPECT_EQ(server.requests().back().header("Accept-Encoding"),
              c.asks ? std::optional<std::string>("gzip, deflate") : std::nullopt)
        << c.name;
  }
}

TEST_F(HttpClientTest, NeverFollowsARedirectNorKeepsCookies) {
  ScriptedAnswer redirect = ScriptedAnswer::text(302, "", std::nullopt);
  redirect.headers = {{"Location", server.url(QStringLiteral("/elsewhere")).toStdString()}, {"Set-Cookie", "s=1"}};
  server.answer("GET", "/start", redirect);
  server.answer("GET", "/elsewhere", ScriptedAnswer::text(200, "moved", "text/plain"));

  // Sent with an Authorization header: following the redirect would mean a further request to a
  // place the caller did not name.
  const HttpResponse first = runSync(client.get(QUrl(server.url(QStringLiteral("/start"))), {{"Authorization", "Bearer t"}}));
  EXPECT_EQ(first.statusCode, 302);
  // The second request is what shows whether the cookie set by the first answer was kept; its
  // Cookie header is checked below.
  runSync(client.get(QUrl(server.url(QStringLiteral("/start")))));
  EXPECT_TRUE(server.requestsTo("GET", "/elsewhere").empty());
  EXPECT_EQ(server.requests().back().header("Cookie"), std::nullopt);
}

TEST_F(HttpClientTest, FailsWithoutAnAnswerAndWithoutLeakingTheQuery) {
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  // Listening briefly and closing again yields a port number where nobody listens, so the
  // connection is refused. The number has to be read before close.
  const quint16 port = closed.serverPort();
  closed.close();
  try {
    runSync(client.get(QUrl(QStringLiteral("http://127.0.0.1:%1/blob?sig=secret").arg(port))));
    FAIL() << "no error";
  } catch (const HttpError& error) {
    // The query can carry a signature that grants access, so the error text must not repeat it.
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
}

TEST_F(HttpClientTest, RefusesSchemesOtherThanHttp) {
  const QString target = folder.write(QStringLiteral("local.txt"), "keep");
  // A file URL would let an upload overwrite a local file and a download copy one. Both calls must
  // throw, and the checks below show that the file kept its content and no copy appeared.
  EXPECT_THROW(runSync(client.put(QUrl::fromLocalFile(target), "overwrite", "text/plain")), HttpError);
  AnchoredWrite copy = newFileBelow(folder.path(), QStringLiteral("copy.txt"));
  EXPECT_THROW(runSync(client.getToFile(QUrl::fromLocalFile(target), copy)), HttpError);
  EXPECT_EQ(folder.read(QStringLiteral("local.txt")), QByteArray("keep"));
  EXPECT_FALSE(folder.exists(QStringLiteral("copy.txt")));
}

TEST_F(HttpClientTest, PutFileSendsExactlyTheAnnouncedBytesWithProgress) {
  const QByteArray content = QByteArray::fromStdString(FakeHttpServer::patternBytes(0, 300'000));
  // The file on disk is longer than the 300,000 bytes announced, as when it grows after its size
  // was read. The client has to stop at the announced size and leave the tail out of both the body
  // and the hash.
  const QString path = folder.write(QStringLiteral("up.bin"), content + "tail beyond the announced size");
  server.answer("PUT", "/blob", ScriptedAnswer::text(201, "", std::nullopt));
  // Both start at -1, a value no progress call should report, so a missing call fails the checks
  // below.
  qint64 lastDone = -1;
  qint64 lastTotal = -1;
  const HttpResponse answer = runSync(client.putFile(QUrl(server.url(QStringLiteral("/blob?sig=1"))), readableAt(path),
                                                     content.size(), "application/pdf", {{"x-ms-blob-type", "BlockBlob"}},
                                                     [&](qint64 done, qint64 total) {
                                                       lastDone = done;
                                                       lastTotal = total;
                                                     }));
  EXPECT_EQ(answer.statusCode, 201);
  const RecordedRequest request = server.requests().at(0);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(request.header("Content-Type"), "application/pdf");
  EXPECT_EQ(request.header("x-ms-blob-type"), "BlockBlob");
  EXPECT_EQ(request.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(request.body, content.toStdString());
  EXPECT_EQ(lastDone, content.size());
  EXPECT_EQ(lastTotal, content.size());
  // Here the digest is compared as raw bytes, unlike the server's hex text in bodySha1.
  EXPECT_EQ(answer.sentSha1, QCryptographicHash::hash(content, QCryptographicHash::Sha1));
}

TEST_F(HttpClientTest, PutFileFailsWhenTheFileIsShorterThanAnnounced) {
  // The file holds 1000 of the 5000 bytes announced. The server would answer 201, so the error has
  // to come from the client noticing the shortfall.
  const QString path = folder.write(QStringLiteral("short.bin"), QByteArray(1000, 'x'));
  server.answer("PUT", "/blob", ScriptedAnswer::text(201, "", std::nullopt));
  EXPECT_THROW(runSync(client.putFile(QUrl(server.url(QStringLiteral("/blob"))), readableAt(path), 5000, "text/plain")),
               HttpError);
}

TEST_F(HttpClientTest, GetToFileCreatesTheTargetAndItsFoldersButNeverReplaces) {
  server.answer("GET", "/blob", ScriptedAnswer::text(200, "new", "application/octet-stream"));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("a/b/c.txt"));
  HttpResponse answer = runSync(client.getToFile(QUrl(server.url(QStringLiteral("/blob"))), target));
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(folder.read(QStringLiteral("a/b/c.txt")), QByteArray("new"));
  EXPECT_EQ(target.written().st_size, 3);
  // Once the file is in place, the same path can no longer be opened as a new write target.
  EXPECT_FALSE(AnchoredWrite::open(folder.path(), QStringLiteral("a/b/c.txt")).has_value());

  // A file that turns up at the target during the transfer stays.
  AnchoredWrite late = newFileBelow(folder.path(), QStringLiteral("a/b/d.txt"));
  // Written after the target was prepared, so the conflict cannot be seen at preparation and has
  // to be caught when the download is put in place.
  folder.write(QStringLiteral("a/b/d.txt"), "the user's");
  EXPECT_THROW(runSync(client.getToFile(QUrl(server.url(QStringLiteral("/blob"))), late)), AnchoredWriteRefused);
  EXPECT_EQ(folder.read(QStringLiteral("a/b/d.txt")), QByteArray("the user's"));
  // The full listing also shows that the refused download left no temporary file beside the two.
  EXPECT_EQ(entriesOf(QStringLiteral("a/b")), (QStringList{QStringLiteral("c.txt"), QStringLiteral("d.txt")}));
}

TEST_F(HttpClientTest, GetToFileWritesAnEmptyBody) {
  server.answer("GET", "/empty", ScriptedAnswer::text(200, "", "application/octet-stream"));
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("e.txt"));
  // No piece of data arrives here, so creating the file must not depend on a first piece being
  // written.
  runSync(client.getToFile(QUrl(server.url(QStringLiteral("/empty"))), target));
  EXPECT_TRUE(folder.exists(QStringLiteral("e.txt")));
  EXPECT_EQ(folder.read(QStringLiteral("e.txt")), QByteArray());
}

TEST_F(HttpClientTest, GetToFileWritesNothingOnAFailingStatus) {
  server.answer("GET", "/blob", ScriptedAnswer::text(403, "<Error>AuthorizationFailure</Error>", "application/xml"));
  folder.write(QStringLiteral("keep/t.txt"), "old");
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("keep/u.txt"));
  const HttpResponse answer = runSync(client.getToFile(QUrl(server.url(QStringLiteral("/blob"))), target));
  EXPECT_EQ(answer.statusCode, 403);
  // The error body goes to the caller in memory, where it can be read for the reason, and not into
  // the target file.
  EXPECT_EQ(answer.body, QByteArray("<Error>AuthorizationFailure</Error>"));
  EXPECT_EQ(entriesOf(QStringLiteral("keep")), QStringList{QStringLiteral("t.txt")});
}

TEST_F(HttpClientTest, CutDownloadPutsNothingInPlaceAndLeavesNoTemporaryFile) {
  ScriptedAnswer cut;
  cut.contentType = "application/octet-stream";
  cut.patternLength = 4 * 1024 * 1024;
  // Breaks off after 1,048,593 of 4,194,304 bytes, far enough in for data to have been received
  // before the failure.
  cut.cutAfterBytes = 1024 * 1024 + 17;
  server.answer("GET", "/blob", cut);
  folder.write(QStringLiteral("d/old.bin"), "old content");
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("d/t.bin"));
  EXPECT_THROW(runSync(client.getToFile(QUrl(server.url(QStringLiteral("/blob"))), target)), HttpError);
  EXPECT_EQ(folder.read(QStringLiteral("d/old.bin")), QByteArray("old content"));
  EXPECT_EQ(entriesOf(QStringLiteral("d")), QStringList{QStringLiteral("old.bin")});
}

TEST_F(HttpClientTest, GetToFileFailsWhenTheFolderCannotBeWritten) {
  // Root ignores permission bits, so the write would succeed and the test could not show anything.
  if (runningWithFileAccessOverride()) GTEST_SKIP() << "root writes into read-only folders";
  server.answer("GET", "/blob", ScriptedAnswer::text(200, "new", "application/octet-stream"));
  folder.write(QStringLiteral("ro/t.txt"), "old");
  // Reading and entering stay allowed, so the folder can still be opened and just the creation of
  // entries fails. The old file has to be written before this.
  QFile::setPermissions(folder.file(QStringLiteral("ro")), QFile::ReadOwner | QFile::ExeOwner);
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("ro/u.txt"));
  EXPECT_THROW(runSync(client.getToFile(QUrl(server.url(QStringLiteral("/blob"))), target)), HttpError);
  // Write permission has to come back before the fixture ends, since removing the folder's entries
  // needs it. EXPECT_THROW does not leave the test on failure, so this line is still reached.
  QFile::setPermissions(folder.file(QStringLiteral("ro")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  EXPECT_EQ(folder.read(QStringLiteral("ro/t.txt")), QByteArray("old"));
}

}  // namespace
