// The service's endpoints over real HTTP on loopback, with the server in
// this process and nothing else running: everything that needs no blob store.
#include "api_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "stack_client.h"
#include "temp_dir.h"
#include "token_factory.h"

namespace ferrolyn::server {
namespace {

using testing::ApiClient;
using testing::HttpAnswer;
using testing::idTokenClaims;
using testing::unsignedToken;
using Json = nlohmann::ordered_json;

// One text for a missing, unknown or revoked session, so the answer does not tell the caller which
// of them it was.
const std::string sessionExpired = "Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.";

// Starts a complete server for each test, with its own folder, database and port, and runs it on a
// second thread. The tests talk to it over HTTP, but they can also reach store_ and context_
// directly to look at stored rows or to move the clock.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest()
      : config_(parseServerConfig({"--quota-bytes=1000", "--blob-endpoint=http://127.0.0.1:9/devstoreaccount1"},
                                  {{"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9"}})),
        store_(dir_.path() / "meta.sqlite3"),
        blobs_(config_.blob),
        sas_(config_.blob),
        verifier_(IdTokenVerifier::forEmulator("demo-ferrolyn")),
        releases_(dir_.path() / "releases.json", "http://127.0.0.1:1"),
        outbox_(dir_.path() / "outbox", "test@example.com"),
        context_{config_, store_, blobs_, sas_, verifier_, releases_, &outbox_, nullptr} {
    // Written after releases_ was constructed with this path, so the catalogue must not need the
    // file in its constructor. The temporary stream closes at the end of the statement, so the
    // file is complete before the server starts.
    std::ofstream(dir_.path() / "releases.json") << R"({"macos": {"stable": {"version": "1.1.0", "buildNumber": 2}}})";
    mountApi(server_, context_);
    // Binding on the test's own thread sets port_ before any client needs it. A free port chosen
    // by the system lets several test programs run at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The loop below waits until the server is running, so that neither a first request nor an
    // early stop() comes before listening has begun.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~ApiTest() override {
    // The listening call returns only after stop(), so joining first would wait forever. The join
    // must still happen, since destroying a joinable std::thread ends the process.
    server_.stop();
    thread_.join();
  }

  ApiClient api() const { return ApiClient("http://127.0.0.1:" + std::to_string(port_)); }
  // The token has no signature. It is accepted because verifier_ is made for the emulator; the
  // project name in the claims must match the one given there.
  static std::string tokenFor(const std::string& uid) {
    return unsignedToken(idTokenClaims("demo-ferrolyn", uid, unixSeconds(Clock::now())));
  }
  std::string sessionFor(const std::string& uid) {
    const HttpAnswer answer = api().exchange(tokenFor(uid));
    // EXPECT and not ASSERT, because gtest's fatal assertions only work in functions that return
    // void. After a failure the caller goes on with whatever token the answer held, or an empty
    // one.
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("token", "");
  }
  // Entries in changes replace defaults of the same name or are added to them. With {"sizeBytes",
  // 1001} the body asks for 1001 bytes instead of 5 and keeps the other four fields; with a fileId
  // it gains a sixth.
  HttpAnswer prepareUpload(const std::string& session, const Json& changes = Json::object()) {
    Json body = {{"fileName", "a.txt"}, {"relativePath", "docs/a.txt"}, {"mimeType", "text/plain"},
                 {"sizeBytes", 5}, {"desktopSync", true}};
    body.update(changes);
    return api().post("/api/cloud/upload-url", body, session);
  }
  static void expectRefusal(const HttpAnswer& answer, int status, const std::string& message) {
    EXPECT_EQ(answer.status, status) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    // The default is true, so an answer without an ok field fails here as well.
    EXPECT_EQ(answer.json().value("ok", true), false) << answer.body;
    EXPECT_EQ(answer.json().value("message", ""), message);
  }
  // Joins the files whose names begin with meta.sqlite3, which takes in SQLite's side files. The
  // store is still open, so a fresh row may so far be only in the write-ahead log.
  std::string databaseBytes() const {
    std::string bytes;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (!entry.path().filename().string().starts_with("meta.sqlite3")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }

  // Declared first because the members below take paths inside it. Members are destroyed in
  // reverse order, so the store is closed before the folder object goes.
  testing::TempDir dir_;
  ServerConfig config_;
  MetadataStore store_;
  BlobStore blobs_;
  BlobSasSigner sas_;
  IdTokenVerifier verifier_;
  ReleaseCatalog releases_;
  MailOutbox outbox_;
  // The mounted handlers go on using this object, which is why a test can replace its clock while
  // the server runs. It must outlive server_ and therefore stands before it.
  ServiceContext context_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ApiTest, ExchangeIssuesASessionStoredOnlyAsAHash) {
  const HttpAnswer answer = api().exchange(tokenFor("uid-1"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
  const Json body = answer.json();
  EXPECT_EQ(body["ok"], true);
  const std::string token = body["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u) << "256 random bits as hex";
  EXPECT_FALSE(body["userId"].get<std::string>().empty());
  // Json is the ordered variant, so this comparison covers the order of the keys as well as their
  // values.
  EXPECT_EQ(body["account"], (Json{{"uid", "uid-1"}, {"email", "uid-1@example.com"}, {"displayName", ""}}));

  EXPECT_EQ(api().get("/api/cloud/files", token).status, 200);
  const std::string stored = databaseBytes();
  EXPECT_EQ(stored.find(token), std::string::npos);
  // Finding the hash also shows that the bytes just read include the session's row, so the missing
  // token above is not due to reading the wrong files.
  EXPECT_NE(stored.find(sha256Hex(token)), std::string::npos);
}

TEST_F(ApiTest, ExchangeRevokesThePreviousSessionOfTheSameUserOnly) {
  const std::string first = sessionFor("uid-1");
  const std::string stranger = sessionFor("uid-2");
  // The second argument names the session to be replaced. It is ended only if it belongs to the
  // user the ID token is for.
  const HttpAnswer renewed = api().exchange(tokenFor("uid-1"), first);
  ASSERT_EQ(renewed.status, 200);
  const std::string second = renewed.json()["token"].get<std::string>();
  // uid-1 cannot end uid-2's session by naming its token.
  ASSERT_EQ(api().exchange(tokenFor("uid-1"), stranger).status, 200);

  expectRefusal(api().get("/api/cloud/files", first), 401, sessionExpired);
  EXPECT_EQ(api().get("/api/cloud/files", second).status, 200);
  EXPECT_EQ(api().get("/api/cloud/files", stranger).status, 200);
  // Exchanging again for the same uid finds the existing user instead of adding another.
  EXPECT_EQ(renewed.json()["userId"], api().exchange(tokenFor("uid-1")).json()["userId"]);
}

TEST_F(ApiTest, ExchangeRefusesTokensThatDoNotCheckOut) {
  const auto now = unixSeconds(Clock::now());
  auto otherProject = idTokenClaims("demo-other", "uid-1", now);
  // The time is 7200 seconds back, while a Firebase ID token lasts one hour.
  auto expired = idTokenClaims("demo-ferrolyn", "uid-1", now - 7200);
  const struct {
    const char* name;
    std::string token;
  } cases[] = {{"forged token of another project", unsignedToken(otherProject)},
               {"expired token", unsignedToken(expired)},
               {"garbage", "not-a-token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three cases get the same answer, so it does not reveal which check failed.
    expectRefusal(api().exchange(c.token), 401,
                  "Die Anmeldung konnte nicht bestätigt werden. Bitte melde dich erneut an.");
  }
  // A body that parses but has no token is a bad request, 400, and not a failed sign-in, 401.
  expectRefusal(api().post("/api/auth/firebase-session", Json{{"deviceId", "d"}}), 400, "Das Anmelde-Token fehlt.");
  // Sent as raw text, because the client's post() takes a Json value and could not produce a
  // broken body.
  const HttpAnswer notJson =
      testing::httpRequest("POST", "http://127.0.0.1:" + std::to_string(port_) + "/api/auth/firebase-session",
                           "{nope", {}, "application/json");
  expectRefusal(notJson, 400, "Ungültige Anfrage.");
}

TEST_F(ApiTest, AuthorisedEndpointsRefuseMissingUnknownAndRevokedSessions) {
  const std::string revoked = sessionFor("uid-1");
  ASSERT_EQ(api().exchange(tokenFor("uid-1"), revoked).status, 200);
  const struct {
    const char* name;
    httplib::Headers headers;
  } credentials[] = {{"no header", {}},
                     {"unknown token", {{"Authorization", "Bearer " + std::string(64, 'a')}}},
                     {"revoked token", {{"Authorization", "Bearer " + revoked}}},
                     {"other scheme", {{"Authorization", "Basic " + revoked}}}};
  const struct {
    const char* method;
    const char* path;
  } endpoints[] = {{"GET", "/api/cloud/files"},
                   {"POST", "/api/cloud/upload-url"},
                   {"POST", "/api/cloud/upload-complete"},
                   {"POST", "/api/cloud/download-url"},
                   {"GET", "/api/purchases/status"}};
  // Five endpoints with four credentials make 20 requests. The body names a file that does not
  // exist and lacks the upload fields, yet the answer is 401 each time: the session is checked
  // before the body is used.
  for (const auto& endpoint : endpoints) {
    for (const auto& credential : credentials) {
      SCOPED_TRACE(std::string(endpoint.path) + ", " + credential.name);
      const HttpAnswer answer =
          testing::httpRequest(endpoint.method, "http://127.0.0.1:" + std::to_string(port_) + endpoint.path,
                               R"({"fileId":"x"})", credential.headers, "application/json");
      expectRefusal(answer, 401, sessionExpired);
    }
  }
}

TEST_F(ApiTest, PathTextIsStoredAsTextAndNeverBecomesABlobName) {
  const std::string session = sessionFor("uid-1");
  // The explicit length of 7 keeps the text after the NUL; without it the string would end after
  // the first letter. The 10000 characters are accepted and the 40000 below are refused, so the
  // length limit lies between them.
  const std::string texts[] = {"../../../etc/passwd", std::string("a\0b.txt", 7), std::string(10000, 'p')};
  for (const std::string& text : texts) {
    const HttpAnswer answer = prepareUpload(session, Json{{"relativePath", text}, {"sizeBytes", 1}});
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 200);
    const std::string blobPath = answer.json()["blobPath"].get<std::string>();
    // Only hex digits and slashes may appear, so dots, a NUL or other letters from the client's
    // path cannot have reached the blob name.
    EXPECT_EQ(blobPath.find_first_not_of("0123456789abcdef/"), std::string::npos) << blobPath;
    // upsertUser() serves as a lookup here: uid-1 already exists, so it returns that user's id.
    // The last argument shows that a pending upload is filed under the device that prepared it.
    EXPECT_EQ(store_.pendingUpload(store_.upsertUser("uid-1", "", "", 0).id, answer.json()["fileId"],
                                   "device:" + testing::testDeviceId)
                  ->relativePath,
              text);
  }
  expectRefusal(prepareUpload(session, Json{{"relativePath", std::string(40000, 'p')}}), 400,
                "Der Dateipfad ist zu lang.");
}

TEST_F(ApiTest, UploadPreparationHandsOutAWriteOnlyUrlWithinQuota) {
  const std::string session = sessionFor("uid-1");
  const HttpAnswer answer = prepareUpload(session);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const Json body = answer.json();
  EXPECT_EQ(body["ok"], true);
  const std::string url = body["uploadUrl"].get<std::string>();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9/devstoreaccount1/ferrolyn/" + body["blobPath"].get<std::string>()));
  EXPECT_NE(url.find("&sp=c&"), std::string::npos) << url << ": create only, never overwrite";
  EXPECT_NE(url.find("&sr=b&"), std::string::npos) << url;

  // One byte over the quota is refused, while exactly 1000 is accepted below. The 5 bytes prepared
  // above do not count yet, or 5 + 1000 would be too much: preparing an upload takes up no quota.
  expectRefusal(prepareUpload(session, Json{{"sizeBytes", 1001}}), 403,
                "Nicht genügend Speicherplatz: Diese Datei passt nicht mehr in dein Ferrolyn-Konto.");
  EXPECT_EQ(prepareUpload(session, Json{{"sizeBytes", 1000}}).status, 200);
}

TEST_F(ApiTest, AnotherUsersFileIdIsUnknown) {
  const std::string alice = sessionFor("uid-a");
  const std::string bob = sessionFor("uid-b");
  const std::string fileId = prepareUpload(alice).json()["fileId"].get<std::string>();
  const std::string notFound = "Cloud-Datei wurde nicht gefunden.";
  // A foreign id is answered with 404 and not 403, so Bob cannot learn that the file exists.
  expectRefusal(prepareUpload(bob, Json{{"fileId", fileId}}), 404, notFound);
  expectRefusal(api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, bob), 404, notFound);
  expectRefusal(api().post("/api/cloud/download-url", Json{{"fileId", fileId}}, bob), 404, notFound);
  // Not even the owner can download before the upload is confirmed.
  expectRefusal(api().post("/api/cloud/download-url", Json{{"fileId", fileId}}, alice), 404, notFound);
}

TEST_F(ApiTest, UsageStartsEmptyWithTheConfiguredQuota) {
  const HttpAnswer answer = api().get("/api/purchases/status", sessionFor("uid-1"));
  ASSERT_EQ(answer.status, 200);
  // storageBytes is the value of --quota-bytes that the fixture passes in.
  EXPECT_EQ(answer.json()["usage"], (Json{{"usedBytes", 0}, {"storageBytes", 1000}, {"fileCount", 0}}));
}

TEST_F(ApiTest, ReleaseQueryAndDownloadPage) {
  // Build 1 of 1.0.0 asks against build 2 of 1.1.0 in releases.json, so an update is reported. The
  // download URL is the base address given to releases_ with /download added.
  const HttpAnswer latest =
      api().get("/api/releases/latest?platform=macos&currentVersion=1.0.0&buildNumber=1&channel=stable");
  ASSERT_EQ(latest.status, 200) << latest.body;
  EXPECT_EQ(latest.json()["ok"], true);
  EXPECT_EQ(latest.json()["latest"]["version"], "1.1.0");
  EXPECT_EQ(latest.json()["latest"]["updateAvailable"], true);
  EXPECT_EQ(latest.json()["latest"]["downloadUrl"], "http://127.0.0.1:1/download");
  // The platform is named but has no entry in releases.json, hence 404; leaving the parameter out
  // is a bad request, 400.
  expectRefusal(api().get("/api/releases/latest?platform=windows&channel=stable"), 404,
                "Für diese Plattform ist keine Version verfügbar.");
  expectRefusal(api().get("/api/releases/latest"), 400, "Die Plattform fehlt.");

  const HttpAnswer page = api().get("/download");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("1.1.0"), std::string::npos);
}

TEST_F(ApiTest, MailsNeedTheIdentityProviderAndAValidAddress) {
  // The address is checked before the provider is needed: a bad one gets 400 although this server
  // could not send the mail anyway.
  expectRefusal(api().post("/api/auth/email/password-reset", Json{{"email", "nobody"}}), 400,
                "Bitte gib eine gültige E-Mail-Adresse ein.");
  // This server has no identity provider for action links.
  expectRefusal(api().post("/api/auth/email/password-reset", Json{{"email", "a@example.com"}}), 503,
                "E-Mails können gerade nicht versendet werden. Bitte versuche es später erneut.");
  // The ID token is likewise verified first, so junk gets 401 and not the 503 above.
  expectRefusal(api().post("/api/auth/email/verification", Json{{"idToken", "junk"}}), 401,
                "Die Anmeldung konnte nicht bestätigt werden. Bitte melde dich erneut an.");
}

TEST_F(ApiTest, UnknownPathsAnswerJson) {
  expectRefusal(api().get("/api/nothing"), 404, "Nicht gefunden.");
}

TEST_F(ApiTest, OnlyTheDeviceThatPreparedAnUploadConfirmsItWhileItLives) {
  const std::string first = sessionFor("uid-1");
  const std::string fileId = prepareUpload(first).json()["fileId"].get<std::string>();
  // A second session of the same user on another device. It is signed in properly, but the upload
  // was not prepared there.
  const std::string otherDevice =
      api().exchange(tokenFor("uid-1"), {}, "fy_desktop_linux_1800000000000001_other").json()["token"];
  // Replaces the first session but keeps the client's default device id, so the pending upload
  // must be found through the device and not through the session token.
  const std::string renewed = api().exchange(tokenFor("uid-1"), first).json()["token"];
  const std::string noPending = "Für diese Datei wartet kein Upload auf Bestätigung. Bitte lade sie erneut hoch.";

  expectRefusal(api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, otherDevice), 409, noPending);
  // The renewed session of the same device gets past that check to the
  // blob store, which this server cannot reach.
  EXPECT_EQ(api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, renewed).status, 502);

  const TimePoint prepared = Clock::now();
  // Moves the server's clock two seconds past 24 hours after the preparation. The request that
  // reached the blob store a moment ago now gets 409: the pending upload has run out, while the
  // session itself is still accepted.
  context_.now = [prepared] { return prepared + std::chrono::hours(24) + std::chrono::seconds(2); };
  expectRefusal(api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, renewed), 409, noPending);
}

}  // namespace
}  // namespace ferrolyn::server
