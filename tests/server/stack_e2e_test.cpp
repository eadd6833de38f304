// End to end over real HTTP against scripts/dev-stack: Auth emulator,
// Azurite and ferrolyn-server as they run in development.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "blob_sas.h"
#include "crypto.h"
#include "server_config.h"
#include "server_process.h"
#include "stack_client.h"
#include "temp_dir.h"
#include "token_factory.h"

namespace ferrolyn::server {
namespace {

using testing::ApiClient;
using testing::EmulatorAccount;
using testing::HttpAnswer;
using testing::Json;
using testing::StackEnvironment;

// Expected for a file id that belongs to another user.
const std::string notFound = "Cloud-Datei wurde nicht gefunden.";

// The random part keeps repeated and parallel runs from signing up an address the emulator already
// knows.
std::string uniqueEmail(const std::string& name) { return name + "-" + randomHex(6) + "@example.com"; }

// Returns the value as it stands in the URL, still percent-encoded. Searching with the separator
// in front avoids a hit inside a longer name. For "u?sv=1&se=9&sp=r" and "se", "&se=" is at 6, so
// start is 7 and end is 11; the value begins at 7 + 2 + 1 = 10 and is 11 - 7 - 2 - 1 = 1 character
// long: "9". The URL must contain the parameter.
std::string queryValue(const std::string& url, const std::string& name) {
  const auto start = url.find("&" + name + "=") != std::string::npos ? url.find("&" + name + "=") + 1
                                                                    : url.find("?" + name + "=") + 1;
  const auto end = url.find('&', start);
  return url.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

// Talks to the service as a client does: signIn() gives a session, upload() runs the three upload
// steps with it, and listed() and downloadUrl() show the result. The helpers use EXPECT, so a
// wrong status is recorded without ending the test at that point; tests use ASSERT where later
// steps depend on it.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = StackEnvironment::fromEnvironment();
    if (!stack_) {
      // Without a stack the tests are skipped, which a run can easily overlook. Setting the
      // variable to exactly "1" turns the skip into a failure, for runs that must have the stack.
      const char* required = std::getenv("FERROLYN_REQUIRE_STACK");
      if (required && std::string(required) == "1") {
        FAIL() << "FERROLYN_REQUIRE_STACK=1 but the dev stack's environment is missing";
      }
      GTEST_SKIP() << "dev stack not running (eval \"$(scripts/dev-stack start)\" first)";
    }
    baseUrl_ = stack_->apiBaseUrl;
  }

  // Built anew on each call, so it follows baseUrl_ when a test switches to another server.
  ApiClient api() const { return ApiClient(baseUrl_); }

  struct SignedIn {
    EmulatorAccount account;
    std::string session;
  };
  // Creates a new account on each call, so the test starts with an empty file list and a mailbox
  // of its own.
  SignedIn signIn(const std::string& name) {
    EmulatorAccount account = testing::signUp(*stack_, uniqueEmail(name));
    const HttpAnswer answer = api().exchange(account.idToken);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return SignedIn{account, answer.json().value("token", "")};
  }

  // The granted answer of upload-url.
  Json prepare(const std::string& session, const std::string& relativePath, std::int64_t sizeBytes,
               const std::string& fileId = {}) {
    Json body = {{"fileName", "datei.bin"}, {"relativePath", relativePath},
                 {"mimeType", "application/octet-stream"}, {"sizeBytes", sizeBytes}, {"desktopSync", true}};
    // The id is sent only to replace an existing file; without it the service hands out a new one.
    if (!fileId.empty()) body["fileId"] = fileId;
    const HttpAnswer prepared = api().post("/api/cloud/upload-url", body, session);
    EXPECT_EQ(prepared.status, 200) << prepared.body;
    return prepared.json();
  }

  // Goes straight to the blob store without a session: the signature in the URL is the only
  // credential. Azure's Put Blob requires the x-ms-blob-type header.
  static HttpAnswer putBlob(const std::string& uploadUrl, const std::string& bytes) {
    return testing::httpRequest("PUT", uploadUrl, bytes, {{"x-ms-blob-type", "BlockBlob"}},
                                "application/octet-stream");
  }

  // The pending upload is found by file id and session alone; the request names no blob.
  HttpAnswer complete(const std::string& session, const std::string& fileId) {
    return api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, session);
  }

  // upload-url, PUT to the blob store, upload-complete; returns the file id.
  std::string upload(const std::string& session, const std::string& relativePath, const std::string& bytes,
                     const std::string& fileId = {}, std::int64_t announcedSize = -1) {
    // A negative size stands for "announce the true one"; a test passes its own to make the two
    // differ.
    const Json prepared = prepare(session, relativePath,
                                  announcedSize < 0 ? static_cast<std::int64_t>(bytes.size()) : announcedSize, fileId);
    // Kept so that a test can use the URL or path again after the upload; the next upload()
    // overwrites both.
    lastUploadUrl_ = prepared.value("uploadUrl", "");
    lastBlobPath_ = prepared.value("blobPath", "");
    const HttpAnswer put = putBlob(lastUploadUrl_, bytes);
    EXPECT_EQ(put.status, 201) << put.body;
    const std::string id = prepared.value("fileId", "");
    const HttpAnswer completed = complete(session, id);
    EXPECT_EQ(completed.status, 200) << completed.body;
    EXPECT_EQ(completed.json().value("ok", false), true);
    return id;
  }

  // A read URL for any blob of `container`, signed with the development key.
  std::string readUrlOf(const std::string& blobPath, const std::string& container = "ferrolyn") const {
    // Bypasses the service, so a test can look at blobs for which it hands out no download URL,
    // such as unconfirmed or replaced ones. The container must be the one the server under test
    // writes to.
    const BlobAccount account{stack_->blobUrl, "devstoreaccount1", azuriteDevelopmentKey, container};
    return BlobSasSigner(account).url(blobPath, BlobSasSigner::readPermissions,
                                      Clock::now() + std::chrono::minutes(5));
  }

  std::string downloadUrl(const std::string& session, const std::string& fileId) {
    const HttpAnswer answer = api().post("/api/cloud/download-url", Json{{"fileId", fileId}}, session);
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json().value("downloadUrl", "");
  }

  // Also checks the content type, so each listing in the tests covers the header too. An answer
  // without "files" reads as an empty list.
  Json listed(const std::string& session) {
    const HttpAnswer answer = api().get("/api/cloud/files", session);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.contentType, "application/json; charset=utf-8");
    return answer.json().value("files", Json::array());
  }

  // Mails in the outbox addressed to `address` (each test uses addresses of
  // its own, so tests running side by side do not disturb each other).
  std::vector<std::string> mailsTo(const std::string& address) const {
    std::vector<std::string> mails;
    for (const auto& entry : std::filesystem::directory_iterator(stack_->outbox)) {
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // Matching the whole header line, with its line breaks on both sides, keeps an address from
      // being found inside a longer one or in the mail's text.
      if (text.find("\r\nTo: " + address + "\r\n") != std::string::npos) mails.push_back(text);
    }
    return mails;
  }

  // Filled by SetUp(); test bodies run only when it has a value, so they dereference it without
  // asking.
  std::optional<StackEnvironment> stack_;
  std::string baseUrl_;  // the service the helpers talk to
  std::string lastUploadUrl_;
  std::string lastBlobPath_;
};

// The whole way of one file: sign in, upload, list, download, and the usage the account is
// charged.
TEST_F(StackTest, FileMakesTheRoundTripThroughBlobStorage) {
  const SignedIn user = signIn("roundtrip");
  ASSERT_FALSE(user.session.empty());
  EXPECT_TRUE(listed(user.session).empty());

  std::string content = "Grüße aus dem Test\n";
  // Runs through all 256 byte values, zero included, so any step that treats the content as text
  // or stops at a zero byte changes it.
  for (int i = 0; i < 2000; ++i) content += static_cast<char>(i % 256);
  // Announces fewer bytes than it sends: the listing must show the real size.
  const std::string fileId = upload(user.session, "Dokumente/bericht.bin", content, {}, 5);

  const Json files = listed(user.session);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], fileId);
  EXPECT_EQ(files[0]["relativePath"], "Dokumente/bericht.bin");
  // The announced size was 5, so this holds only if the size is taken from the stored blob.
  EXPECT_EQ(files[0]["sizeBytes"], content.size());
  EXPECT_EQ(files[0]["mimeType"], "application/octet-stream");
  const std::string updatedAt = files[0]["updatedAt"].get<std::string>();
  // The form with milliseconds, such as "2026-03-01T14:05:09.123Z", has 24 characters; without
  // them it would be 20.
  EXPECT_TRUE(updatedAt.size() == 24 && updatedAt.ends_with("Z")) << updatedAt;

  const HttpAnswer download = testing::httpRequest("GET", downloadUrl(user.session, fileId));
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body, content);

  const HttpAnswer usage = api().get("/api/purchases/status", user.session);
  // The usage counts the real bytes too, not the announced 5. The storage of 2147483648 bytes is 2
  // GiB. Objects of this JSON type compare in key order, so the order of the three fields counts
  // as well.
  EXPECT_EQ(usage.json()["usage"],
            (Json{{"usedBytes", content.size()}, {"storageBytes", 2147483648}, {"fileCount", 1}}));
}

TEST_F(StackTest, ReplacingAFileKeepsItsIdAndServesTheNewBytes) {
  const SignedIn user = signIn("replace");
  const std::string fileId = upload(user.session, "a.txt", "erste Fassung, etwas länger");
  // Taken before the replacement, so it points to the first blob. Its signature is still valid
  // afterwards, which makes the 404 below mean a missing blob; a refused URL would give 403.
  const std::string oldDownload = downloadUrl(user.session, fileId);
  EXPECT_EQ(upload(user.session, "a.txt", "zweite", fileId), fileId);

  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, fileId)).body, "zweite");
  // "zweite" has 6 bytes.
  EXPECT_EQ(listed(user.session).at(0)["sizeBytes"], 6);
  EXPECT_EQ(listed(user.session).size(), 1u);
  // The replaced blob is gone from the store.
  EXPECT_EQ(testing::httpRequest("GET", oldDownload).status, 404);
}

// An upload URL may create its blob but not overwrite it. Otherwise whoever still holds the URL
// could change the content after the service has confirmed it.
TEST_F(StackTest, AUsedUploadUrlCannotWriteAgain) {
  const SignedIn user = signIn("once");
  const std::string fileId = upload(user.session, "einmal.txt", "bestätigt");
  // A second upload for the same file, with its bytes already stored but not yet confirmed. It
  // gets a blob of its own, so lastUploadUrl_ still belongs to the first one.
  const Json pending = prepare(user.session, "einmal.txt", 5, fileId);
  ASSERT_EQ(putBlob(pending["uploadUrl"], "neu").status, 201);

  const struct {
    const char* name;
    std::string url;
  } cases[] = {{"URL of the confirmed upload", lastUploadUrl_},
               {"URL of an upload not yet confirmed", pending["uploadUrl"].get<std::string>()}};
  for (const auto& c : cases) {
    const HttpAnswer again = putBlob(c.url, "überschrieben");
    EXPECT_EQ(again.status, 403) << c.name << ": " << again.body;
    // The error code shows that the URL lacks the permission to overwrite; an expired or broken
    // signature is refused with 403 as well, but with another code.
    EXPECT_NE(again.body.find("AuthorizationPermissionMismatch"), std::string::npos) << c.name;
  }
  // Until the confirmation the old content is served; after it the pending bytes appear. Reading
  // "neu" also proves that the refused PUT left the pending blob alone.
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, fileId)).body, "bestätigt");
  ASSERT_EQ(complete(user.session, fileId).status, 200);
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, fileId)).body, "neu");
}

// Pending uploads are kept per session, not per file. With one slot per file the second prepare()
// would displace the first, and a device could confirm bytes it never sent.
TEST_F(StackTest, TwoDevicesReplacingOneFileEachConfirmTheirOwnBytes) {
  const SignedIn laptop = signIn("devices");
  // A second session of the same account. The previous session token stays empty, since naming the
  // laptop's would revoke it.
  const HttpAnswer exchanged = api().exchange(laptop.account.idToken, {}, "fy_desktop_linux_1800000000000002_desk");
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const std::string desktop = exchanged.json()["token"].get<std::string>();
  const std::string fileId = upload(laptop.session, "geteilt.txt", "Original");
  const std::string originalUrl = downloadUrl(laptop.session, fileId);

  const Json ofLaptop = prepare(laptop.session, "geteilt.txt", 11, fileId);
  const Json ofDesktop = prepare(desktop, "geteilt.txt", 12, fileId);
  // Stored in the opposite order of the confirmations, so the outcome cannot depend on which PUT
  // came last.
  ASSERT_EQ(putBlob(ofDesktop["uploadUrl"], "vom Desktop").status, 201);
  ASSERT_EQ(putBlob(ofLaptop["uploadUrl"], "vom Laptop").status, 201);
  EXPECT_EQ(testing::httpRequest("GET", originalUrl).body, "Original") << "nothing confirmed yet: nothing replaced";

  ASSERT_EQ(complete(laptop.session, fileId).status, 200);
  // Asked through the desktop's session: both devices see the confirmed content, even though the
  // desktop has an upload of its own waiting.
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(desktop, fileId)).body, "vom Laptop");
  EXPECT_EQ(testing::httpRequest("GET", originalUrl).status, 404) << "replaced once the new content is confirmed";
  // Confirming the laptop's upload must not clear away the desktop's waiting blob. The service
  // gives no URL for it yet, so the test signs one itself.
  EXPECT_EQ(testing::httpRequest("GET", readUrlOf(ofDesktop["blobPath"])).body, "vom Desktop");

  ASSERT_EQ(complete(desktop, fileId).status, 200);
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(laptop.session, fileId)).body, "vom Desktop");
  // The last confirmation wins, and the laptop's blob, now replaced, is deleted like the original
  // before it.
  EXPECT_EQ(testing::httpRequest("GET", readUrlOf(ofLaptop["blobPath"])).status, 404);
  EXPECT_EQ(listed(laptop.session).size(), 1u);
  EXPECT_EQ(complete(laptop.session, fileId).status, 409) << "nothing of the laptop's is waiting any more";
}

// A foreign file id gets 404 with the "not found" text rather than 403, so the answer does not
// reveal that the file exists.
TEST_F(StackTest, UsersNeverReachEachOthersFiles) {
  const SignedIn alice = signIn("alice");
  const SignedIn bob = signIn("bob");
  const std::string fileId = upload(alice.session, "geheim.txt", "nur für Alice");

  // The requests are sent while the table is being built, in the order of its rows; the loop only
  // checks the answers.
  const struct {
    const char* name;
    HttpAnswer answer;
  } cases[] = {
      {"replace", api().post("/api/cloud/upload-url",
                             Json{{"fileName", "x"}, {"relativePath", "x"}, {"mimeType", "text/plain"},
                                  {"sizeBytes", 1}, {"desktopSync", true}, {"fileId", fileId}},
                             bob.session)},
      {"confirm", api().post("/api/cloud/upload-complete", Json{{"fileId", fileId}}, bob.session)},
      {"download", api().post("/api/cloud/download-url", Json{{"fileId", fileId}}, bob.session)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 404) << c.name << ": " << c.answer.body;
    EXPECT_EQ(c.answer.json().value("message", ""), notFound) << c.name;
  }
  EXPECT_TRUE(listed(bob.session).empty());
  // The refused replace and confirm calls must have left the content as it was.
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(alice.session, fileId)).body, "nur für Alice");
}

// The emulator's tokens carry no signature, so here the claims have to decide. The first token is
// fresh but names another project; the second names the right project but was issued 7200 seconds
// ago with a life of 3600, so it ended an hour ago. All of them get the same message, which does
// not say what was wrong.
TEST_F(StackTest, SessionExchangeRefusesBadTokens) {
  const auto now = unixSeconds(Clock::now());
  const struct {
    const char* name;
    std::string token;
    std::string authorization;
  } cases[] = {
      {"forged emulator token of another project",
       testing::unsignedToken(testing::idTokenClaims("demo-other", "forged-uid", now)), ""},
      {"expired token", testing::unsignedToken(testing::idTokenClaims(stack_->projectId, "old-uid", now - 7200)), ""},
      {"token of nobody", "eyJhbGciOiJub25lIn0.e30.", ""},
  };
  for (const auto& c : cases) {
    const HttpAnswer answer = api().exchange(c.token);
    EXPECT_EQ(answer.status, 401) << c.name;
    EXPECT_EQ(answer.json().value("message", ""),
              "Die Anmeldung konnte nicht bestätigt werden. Bitte melde dich erneut an.")
        << c.name;
  }
  // No token is given, so no Authorization header is sent. The text differs from the one above: it
  // speaks of an expired session, not a failed sign-in.
  const HttpAnswer noToken = api().get("/api/cloud/files");
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.json().value("message", ""), "Deine Sitzung ist abgelaufen. Bitte melde dich erneut an.");
}

// Passing the old session token to the exchange replaces that session. The old one has to stop
// working at once, while the new one works for the same account.
TEST_F(StackTest, RenewedSessionRevokesThePreviousOne) {
  const SignedIn user = signIn("renew");
  const HttpAnswer renewed = api().exchange(user.account.idToken, user.session);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(api().get("/api/cloud/files", user.session).status, 401);
  EXPECT_EQ(api().get("/api/cloud/files", renewed.json()["token"].get<std::string>()).status, 200);
}

// Each refused URL differs from an accepted one in a single respect: the operation, the expiry
// text or the time. The answers are collected first and compared in the loop.
TEST_F(StackTest, BlobUrlsOnlyAllowWhatTheyWereMadeFor) {
  const SignedIn user = signIn("sas");
  const std::string fileId = upload(user.session, "sas.txt", "Inhalt");
  const std::string readUrl = downloadUrl(user.session, fileId);
  std::string tamperedExpiry = readUrl;
  const std::string expiry = queryValue(readUrl, "se");
  // queryValue() returns the expiry in its encoded form, so it can be found in the URL as it is,
  // and its replacement is encoded too. The signature covers the expiry and no longer fits.
  tamperedExpiry.replace(tamperedExpiry.find(expiry), expiry.size(), "2099-01-01T00%3A00%3A00Z");
  // The same blob signed the same way, but expired a minute ago.
  BlobAccount account{stack_->blobUrl, "devstoreaccount1", azuriteDevelopmentKey, "ferrolyn"};
  // Correctly signed, so only the time can be the reason for the refusal. lastBlobPath_ is the
  // blob of the upload() above.
  const std::string expired =
      BlobSasSigner(account).url(lastBlobPath_, BlobSasSigner::readPermissions, Clock::now() - std::chrono::minutes(1));

  const httplib::Headers blockBlob = {{"x-ms-blob-type", "BlockBlob"}};
  const struct {
    const char* name;
    HttpAnswer answer;
  } cases[] = {
      {"write through a read-only URL", testing::httpRequest("PUT", readUrl, "überschrieben", blockBlob, "text/plain")},
      {"read through a write-only URL", testing::httpRequest("GET", lastUploadUrl_)},
      {"expiry pushed out by hand", testing::httpRequest("GET", tamperedExpiry)},
      {"URL used after its expiry", testing::httpRequest("GET", expired)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.answer.status, 403) << c.name << ": " << c.answer.body;
  // The untouched URL still works, so the refusals come from the changes; the old content shows
  // that the PUT wrote nothing.
  EXPECT_EQ(testing::httpRequest("GET", readUrl).body, "Inhalt");
}

// relativePath is a label, not a place on a disk: climbing paths, zero bytes and long texts must
// come back unchanged.
TEST_F(StackTest, PathTextIsKeptAsTextOnly) {
  const SignedIn user = signIn("paths");
  // The length is given because a plain literal would end at the zero byte: 3 + 1 + 8 = 12
  // characters.
  const std::string texts[] = {"../../../../etc/passwd", std::string("nul\0byte.txt", 12),
                               std::string(10000, 'z')};
  for (const std::string& text : texts) upload(user.session, text, "x");
  // Compares without relying on the order of the listing, yet still notices a path that is missing
  // or listed twice.
  std::multiset<std::string> stored;
  for (const Json& file : listed(user.session)) stored.insert(file["relativePath"].get<std::string>());
  EXPECT_EQ(stored, std::multiset<std::string>(std::begin(texts), std::end(texts)));

  // 10000 characters were accepted above and 40000 are refused, so the limit lies between them.
  // The refusal comes with a message of its own before any upload starts.
  const HttpAnswer tooLong = api().post(
      "/api/cloud/upload-url",
      Json{{"fileName", "x"}, {"relativePath", std::string(40000, 'z')}, {"mimeType", "text/plain"},
           {"sizeBytes", 1}, {"desktopSync", true}},
      user.session);
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(tooLong.json().value("message", ""), "Der Dateipfad ist zu lang.");
}

// One byte more than the 2147483648 an account holds, so even an empty account cannot take it. The
// announced size is enough for the refusal: no URL is issued and no entry stays in the listing.
TEST_F(StackTest, UploadsBeyondTheQuotaAreRefused) {
  const SignedIn user = signIn("quota");
  const HttpAnswer answer = api().post("/api/cloud/upload-url",
                                       Json{{"fileName", "gross.iso"}, {"relativePath", "gross.iso"},
                                            {"mimeType", "application/octet-stream"},
                                            {"sizeBytes", 2147483649LL}, {"desktopSync", true}},
                                       user.session);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.json().value("message", ""),
            "Nicht genügend Speicherplatz: Diese Datei passt nicht mehr in dein Ferrolyn-Konto.");
  EXPECT_TRUE(listed(user.session).empty());
}

// Status and body must be equal for both addresses, or the answer would tell whether an account
// exists. Only the outbox shows the difference.
TEST_F(StackTest, PasswordResetAnswersAlikeAndMailsOnlyRealAccounts) {
  const SignedIn user = signIn("reset");
  const std::string stranger = uniqueEmail("niemand");
  const HttpAnswer known = api().post("/api/auth/email/password-reset", Json{{"email", user.account.email}});
  const HttpAnswer unknown = api().post("/api/auth/email/password-reset", Json{{"email", stranger}});

  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.json().value("ok", false), true);
  EXPECT_EQ(unknown.status, known.status);
  EXPECT_EQ(unknown.body, known.body);
  EXPECT_TRUE(mailsTo(stranger).empty()) << "no mail for an unknown address";
  const auto mails = mailsTo(user.account.email);
  // Exactly one also means that signing up and signing in sent no mail to this address.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("mode=resetPassword"), std::string::npos) << mails[0];
}

// The request holds only the ID token and no address, so the recipient has to come from the token.
TEST_F(StackTest, VerificationMailGoesToTheTokensAddress) {
  const SignedIn user = signIn("verify");
  const HttpAnswer answer = api().post("/api/auth/email/verification", Json{{"idToken", user.account.idToken}});
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().value("ok", false), true);
  const auto mails = mailsTo(user.account.email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("mode=verifyEmail"), std::string::npos) << mails[0];
}

TEST_F(StackTest, LatestReleaseHasTheShapeTheClientReads) {
  const HttpAnswer answer =
      api().get("/api/releases/latest?platform=macos&currentVersion=1.0.0&buildNumber=1&channel=stable");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json()["ok"], true);
  const Json latest = answer.json()["latest"];
  // Checks only that the fields are there, since their values change with each release.
  for (const char* key : {"platform", "label", "version", "buildNumber", "channel", "mandatory", "updateAvailable",
                          "downloadUrl", "directDownloadUrl", "fileName", "notes"}) {
    EXPECT_TRUE(latest.contains(key)) << key;
  }
  // The link is absolute and starts with the service's own base URL; the request below checks that
  // the page behind it answers.
  EXPECT_EQ(latest["downloadUrl"], stack_->apiBaseUrl + "/download");
  EXPECT_EQ(api().get("/download").status, 200);
}

// Cases that need a service of their own next to the stack's: the same
// emulator and Azurite, another container, its own data folder.
class OwnServerTest : public StackTest {
 protected:
  // Call this before signIn() or any other helper: it points baseUrl_ at the new server, and a
  // session from the stack's service belongs to another data folder. The caller keeps the returned
  // object for as long as it needs the server.
  std::unique_ptr<testing::ServerProcess> startServer(const std::vector<std::string>& extraFlags = {}) {
    std::vector<std::string> flags = {"--data-dir=" + dataDir_.path().string(), "--project-id=" + stack_->projectId,
                                      "--blob-endpoint=" + stack_->blobUrl, "--blob-container=ferrolyn-e2e"};
    flags.insert(flags.end(), extraFlags.begin(), extraFlags.end());
    auto server = std::make_unique<testing::ServerProcess>(FERROLYN_SERVER_BINARY, flags, stack_->authEmulatorHost);
    EXPECT_TRUE(server->ready()) << "own ferrolyn-server did not start";
    baseUrl_ = server->baseUrl();
    return server;
  }

  // Shared by all servers of one test, so a second startServer() finds the data of the first. As a
  // member it outlives the server held in the test body, and the folder is removed only after
  // that.
  testing::TempDir dataDir_;
};

TEST_F(OwnServerTest, IssuedBlobUrlsStopWorkingAfterTheirLifetime) {
  // The upload and the first download have to fit into these two seconds; the pause further down
  // lets them run out.
  const auto server = startServer({"--sas-ttl=2"});
  const SignedIn user = signIn("expiry");
  const std::string fileId = upload(user.session, "kurz.txt", "kurzlebig");
  const std::string readUrl = downloadUrl(user.session, fileId);
  EXPECT_EQ(testing::httpRequest("GET", readUrl).body, "kurzlebig");

  // "se" has whole seconds; wait until both URLs are surely past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const httplib::Headers blockBlob = {{"x-ms-blob-type", "BlockBlob"}};
  EXPECT_EQ(testing::httpRequest("GET", readUrl).status, 403);
  // An existing blob would refuse this PUT as well; the GET before it is the clearer sign of the
  // expiry.
  EXPECT_EQ(testing::httpRequest("PUT", lastUploadUrl_, "zu spät", blockBlob, "text/plain").status, 403);
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, fileId)).body, "kurzlebig")
      << "a fresh URL works again";
}

// Covers both kinds of unconfirmed upload: a replacement for a file that has content, and the
// first upload of a new file. Both blobs must go, but only the new file's entry may go with them.
TEST_F(OwnServerTest, UploadsNeverConfirmedExpireWithTheirBlobs) {
  const auto server = startServer({"--upload-ttl=3"});
  const SignedIn user = signIn("expire");
  const std::string kept = upload(user.session, "alt.txt", "bestätigt");
  const Json replacement = prepare(user.session, "alt.txt", 3, kept);
  const Json fresh = prepare(user.session, "neu.txt", 3);
  ASSERT_EQ(putBlob(replacement["uploadUrl"], "neu").status, 201);
  ASSERT_EQ(putBlob(fresh["uploadUrl"], "neu").status, 201);
  // Signed by the test for five minutes, longer than the wait of at most 30 seconds. A 404 below
  // therefore means that the blob is gone, not that the URL has expired.
  const std::string replacementBlob = readUrlOf(replacement["blobPath"], "ferrolyn-e2e");
  const std::string freshBlob = readUrlOf(fresh["blobPath"], "ferrolyn-e2e");
  // Shows that the blob was there at first; otherwise the 404 after the wait would prove nothing.
  ASSERT_EQ(testing::httpRequest("GET", freshBlob).status, 200);

  // The expiry runs every second with this lifetime; allow for a slow machine.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ends as soon as both blobs are gone or the time is up; the checks after the loop decide which
  // it was.
  while ((testing::httpRequest("GET", replacementBlob).status != 404 ||
          testing::httpRequest("GET", freshBlob).status != 404) &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(testing::httpRequest("GET", replacementBlob).status, 404);
  EXPECT_EQ(testing::httpRequest("GET", freshBlob).status, 404);
  // 409 here and 404 below: this file still exists and merely has nothing waiting.
  EXPECT_EQ(complete(user.session, kept).status, 409);
  EXPECT_EQ(complete(user.session, fresh["fileId"]).status, 404) << "the file that never got content is gone";
  EXPECT_EQ(putBlob(fresh["uploadUrl"], "zu spät").status, 403) << "its URL died before it";
  const Json files = listed(user.session);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["id"], kept);
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, kept)).body, "bestätigt");
}

TEST_F(OwnServerTest, RestartLosesNothing) {
  auto server = startServer();
  const SignedIn user = signIn("restart");
  const std::string fileId = upload(user.session, "bleibt.txt", "bleibt erhalten");
  // Stopped first, so that two servers never work on the same data folder.
  server->stop();

  // The new server has its own base URL, which startServer() stores, so the helpers below reach it
  // with the old session token.
  server = startServer();
  const Json files = listed(user.session);
  ASSERT_EQ(files.size(), 1u) << "the session and the file survive the restart";
  EXPECT_EQ(files[0]["id"], fileId);
  EXPECT_EQ(testing::httpRequest("GET", downloadUrl(user.session, fileId)).body, "bleibt erhalten");
}

}  // namespace
}  // namespace ferrolyn::server
