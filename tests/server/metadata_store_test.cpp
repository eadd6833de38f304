/*
 * Exercises the SQLite-backed store for users, sessions and files through its public calls.
 * Content enters in two steps: an upload is prepared with its announced size, then completed with
 * the size and time the blob store reports, and only completion makes it visible in listings and
 * usage. The tests follow that path through replacement, quota, several uploaders and expiry. Time
 * and quota are passed in as arguments, so the outcomes do not depend on the real clock.
 */
#include "metadata_store.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace ferrolyn::server {
namespace {

constexpr std::int64_t now = 1800000000;
// Small enough that the sums in the quota test can be checked by hand.
constexpr std::int64_t quota = 1000;

class MetadataStoreTest : public ::testing::Test {
 protected:
  // Gives the same path on each call within a test, which lets a second store open what the first
  // one wrote.
  std::filesystem::path databaseFile() const { return dir_.path() / "meta.sqlite3"; }
  // The default uploader is the one most tests later name when they ask for the pending upload. A
  // test that passes another uploader must use that same text in its lookup.
  UploadRecord upload(const std::string& fileId, const std::string& blob, std::int64_t size,
                      const std::string& path = "docs/a.txt", const std::string& uploader = "device:one") {
    return UploadRecord{blob, fileId, path, "a.txt", "text/plain", size, uploader};
  }
  // A confirmed file of `size` bytes.
  void addFile(MetadataStore& store, const UserRecord& user, const std::string& fileId, std::int64_t size) {
    // The blob name is derived from the file id, so "f1" is stored as "f1-blob", and later checks
    // rely on that. The flag is true for a new file and false for a replacement. A failed
    // assertion here leaves only this helper; the calling test runs on.
    ASSERT_EQ(store.prepareUpload(user.id, true, upload(fileId, fileId + "-blob", size), quota, now),
              MetadataStore::PrepareOutcome::Prepared);
    // The last three arguments are the blob time in milliseconds, the quota and the expiry cutoff.
    // A cutoff of 0 lies before any preparation time used here, so nothing counts as expired.
    ASSERT_EQ(store.completeUpload(user.id, upload(fileId, fileId + "-blob", size), size, 1, quota, 0).outcome,
              MetadataStore::CompleteOutcome::Completed);
  }

  // Stores are local to the test bodies and are destroyed before this member, so the database is
  // closed before the directory object goes away.
  testing::TempDir dir_;
};

TEST_F(MetadataStoreTest, UsersKeepTheirIdAcrossSignIns) {
  MetadataStore store(databaseFile());
  const UserRecord first = store.upsertUser("uid-1", "a@example.com", "A", now);
  // The uid identifies the user: a second sign-in returns the same id with the email updated.
  const UserRecord again = store.upsertUser("uid-1", "new@example.com", "B", now + 10);
  const UserRecord other = store.upsertUser("uid-2", "b@example.com", "", now);
  EXPECT_EQ(first.id, again.id);
  EXPECT_EQ(again.email, "new@example.com");
  EXPECT_NE(first.id, other.id);
}

TEST_F(MetadataStoreTest, SessionsEndByExpiryOrRevocationOfTheirOwner) {
  MetadataStore store(databaseFile());
  const UserRecord alice = store.upsertUser("uid-a", "", "", now);
  const UserRecord bob = store.upsertUser("uid-b", "", "", now);
  store.createSession(SessionRecord{"hash-a", alice.id, "dev", "macos", "1.0.0", now, now + 100});
  store.createSession(SessionRecord{"hash-b", bob.id, "dev", "macos", "1.0.0", now, now + 100});

  ASSERT_TRUE(store.userForSession("hash-a", now));
  EXPECT_EQ(store.userForSession("hash-a", now)->user.id, alice.id);
  EXPECT_EQ(store.userForSession("hash-a", now)->deviceId, "dev");
  // The end time itself is already outside the session, which runs from now up to but not
  // including now + 100.
  EXPECT_FALSE(store.userForSession("hash-a", now + 100));
  EXPECT_FALSE(store.userForSession("unknown", now));

  store.revokeSession("hash-a", bob.id, now);  // not Bob's session: stays
  EXPECT_TRUE(store.userForSession("hash-a", now));
  // Revoking takes the owner's id as well as the token hash, and it ends this one session while
  // Bob's stays usable.
  store.revokeSession("hash-a", alice.id, now);
  EXPECT_FALSE(store.userForSession("hash-a", now));
  EXPECT_TRUE(store.userForSession("hash-b", now));
}

TEST_F(MetadataStoreTest, FilesBelongToTheirOwnerOnly) {
  MetadataStore store(databaseFile());
  const UserRecord alice = store.upsertUser("uid-a", "", "", now);
  const UserRecord bob = store.upsertUser("uid-b", "", "", now);
  addFile(store, alice, "file-a", 10);

  EXPECT_TRUE(store.findFile(alice.id, "file-a"));
  EXPECT_FALSE(store.findFile(bob.id, "file-a"));
  EXPECT_TRUE(store.listFiles(bob.id).empty());
  EXPECT_FALSE(store.pendingUpload(bob.id, "file-a", "device:one"));
  // The flag says that an existing file is to be replaced. For Bob the id leads nowhere, so he
  // gets the answer for an unknown file and Alice's content is left alone.
  EXPECT_EQ(store.prepareUpload(bob.id, false, upload("file-a", "bob-blob", 1), quota, now),
            MetadataStore::PrepareOutcome::UnknownFile);
}

TEST_F(MetadataStoreTest, OnlyConfirmedUploadsAreListedAndCounted) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  ASSERT_EQ(store.prepareUpload(user.id, true, upload("f1", "blob-1", 10), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // A prepared file takes part in neither the listing nor the file count until its upload is
  // completed.
  EXPECT_TRUE(store.listFiles(user.id).empty());
  EXPECT_EQ(store.usage(user.id).fileCount, 0);

  const auto pending = store.pendingUpload(user.id, "f1", "device:one");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->blobName, "blob-1");
  // The blob store's size wins over the announced one.
  store.completeUpload(user.id, *pending, 12, 1772373909123, quota, 0);
  const auto files = store.listFiles(user.id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sizeBytes, 12);
  EXPECT_EQ(files[0].updatedAtMillis, 1772373909123);
  EXPECT_EQ(store.usage(user.id).usedBytes, 12);
  EXPECT_EQ(store.usage(user.id).fileCount, 1);
  // Completing uses up the pending upload, so it cannot be fetched again.
  EXPECT_FALSE(store.pendingUpload(user.id, "f1", "device:one"));
}

TEST_F(MetadataStoreTest, ReplacingContentHandsBackTheOldBlob) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 10);
  // The replacement brings its own path as well. Path and blob change together at completion, not
  // at preparation.
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-2", 20, "docs/renamed.txt"), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Until confirmed, the old content stays the file's content.
  EXPECT_EQ(store.findFile(user.id, "f1")->blobName, "f1-blob");

  const auto completion = store.completeUpload(user.id, *store.pendingUpload(user.id, "f1", "device:one"), 20, 2, quota, 0);
  // The superseded blob name is returned to the caller, because after this call the file record no
  // longer points to it.
  EXPECT_EQ(completion.replacedBlobName, "f1-blob");
  const auto file = store.findFile(user.id, "f1");
  EXPECT_EQ(file->blobName, "blob-2");
  EXPECT_EQ(file->relativePath, "docs/renamed.txt");
  // The old 10 bytes are gone from the sum; counting both versions would give 30.
  EXPECT_EQ(store.usage(user.id).usedBytes, 20);
}

TEST_F(MetadataStoreTest, AReplacementIsAlwaysLaterThanTheVersionItReplaces) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 10);
  // The helper completes with blob time 1, so this value is 1.
  const std::int64_t first = store.findFile(user.id, "f1")->updatedAtMillis;
  // Same size, and the blob store names the same second.
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-2", 10), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // The blob time 1 is not later than the stored 1, so the store records 2. Otherwise both
  // versions would have the same size and time and could not be told apart by them.
  store.completeUpload(user.id, *store.pendingUpload(user.id, "f1", "device:one"), 10, first, quota, 0);
  EXPECT_EQ(store.findFile(user.id, "f1")->updatedAtMillis, first + 1);
  // A later blob time is taken as it is.
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-3", 10), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Here the blob time is 5001, already later than the stored 2, so no adjustment is needed.
  store.completeUpload(user.id, *store.pendingUpload(user.id, "f1", "device:one"), 10, first + 5000, quota, 0);
  EXPECT_EQ(store.findFile(user.id, "f1")->updatedAtMillis, first + 5000);
}

TEST_F(MetadataStoreTest, QuotaCountsOtherFilesAndTheRealSize) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 600);

  // 600 confirmed bytes plus 401 make 1001, one over the quota of 1000.
  EXPECT_EQ(store.prepareUpload(user.id, true, upload("f2", "b2", 401), quota, now),
            MetadataStore::PrepareOutcome::OverQuota);
  EXPECT_FALSE(store.findFile(user.id, "f2")) << "a refused new file must not be left behind";
  // 600 plus 400 is exactly 1000, so the limit itself is allowed. This upload stays unconfirmed
  // and does not count against the next call, where f1 may grow to the full 1000.
  EXPECT_EQ(store.prepareUpload(user.id, true, upload("f3", "b3", 400), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Replacing f1 does not count f1's old size twice.
  EXPECT_EQ(store.prepareUpload(user.id, false, upload("f1", "b1b", 1000), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Announced 400, but 401 bytes arrived.
  EXPECT_EQ(store.completeUpload(user.id, *store.pendingUpload(user.id, "f3", "device:one"), 401, 1, quota, 0).outcome,
            MetadataStore::CompleteOutcome::OverQuota);
  // The quota is checked again at completion: 600 plus the real 401 is too much. f3 stays out of
  // the listing, and f1 is still listed because its own replacement was never completed.
  EXPECT_EQ(store.listFiles(user.id).size(), 1u);
}

TEST_F(MetadataStoreTest, TextsKeepEveryByteAndSurviveARestart) {
  // The explicit length keeps the zero byte in the middle. Handling the path as a C string would
  // cut it to "../a", and the long tail brings the whole to 10007 bytes.
  const std::string path = std::string("../a\0b/", 7) + std::string(10000, 'x');
  // Lives outside the block because the id is needed after the first store is gone.
  std::string userId;
  {
    // The block ends this store's life before the next one opens the same file, so what is read
    // afterwards has to come from disk.
    MetadataStore store(databaseFile());
    const UserRecord user = store.upsertUser("uid-a", "", "", now);
    userId = user.id;
    ASSERT_EQ(store.prepareUpload(user.id, true, upload("f1", "b1", 3, path), quota, now),
              MetadataStore::PrepareOutcome::Prepared);
    store.completeUpload(user.id, *store.pendingUpload(user.id, "f1", "device:one"), 3, 1, quota, 0);
    store.createSession(SessionRecord{"hash", user.id, "dev", "macos", "1.0.0", now, now + 100});
  }
  MetadataStore reopened(databaseFile());
  const auto files = reopened.listFiles(userId);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relativePath, path);
  EXPECT_TRUE(reopened.userForSession("hash", now));
}

TEST_F(MetadataStoreTest, EachUploaderConfirmsItsOwnUpload) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 10);
  // Two devices replace f1 at once; the second one prepares last.
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-a", 11, "docs/a.txt", "device:a"), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-b", 12, "docs/a.txt", "device:b"), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // A device that prepared nothing finds nothing, even though two uploads for the file are
  // waiting.
  EXPECT_FALSE(store.pendingUpload(user.id, "f1", "device:c"));

  // Pending uploads are kept per uploader, so the later preparation by device b has not displaced
  // this one.
  const auto ofA = store.pendingUpload(user.id, "f1", "device:a");
  ASSERT_TRUE(ofA);
  EXPECT_EQ(ofA->blobName, "blob-a");
  EXPECT_EQ(store.completeUpload(user.id, *ofA, 11, 2, quota, 0).replacedBlobName, "f1-blob");
  EXPECT_EQ(store.findFile(user.id, "f1")->blobName, "blob-a");

  // The completion by device a leaves this upload valid. The last one to complete wins, whatever
  // the order of preparation.
  const auto ofB = store.pendingUpload(user.id, "f1", "device:b");
  ASSERT_TRUE(ofB);
  EXPECT_EQ(ofB->blobName, "blob-b");
  // The replaced blob is now the one from device a, not the original. Each completion returns the
  // blob it displaced: first "f1-blob", then "blob-a".
  EXPECT_EQ(store.completeUpload(user.id, *ofB, 12, 3, quota, 0).replacedBlobName, "blob-a");
  EXPECT_EQ(store.findFile(user.id, "f1")->blobName, "blob-b");
  // A confirmed upload cannot be confirmed a second time.
  EXPECT_EQ(store.completeUpload(user.id, *ofB, 12, 4, quota, 0).outcome, MetadataStore::CompleteOutcome::Expired);
}

TEST_F(MetadataStoreTest, ExpiredUploadsCannotBeConfirmedAndLeaveNoEmptyFileBehind) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "kept", 10);
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("kept", "old-replacement", 5), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  ASSERT_EQ(store.prepareUpload(user.id, true, upload("new", "old-new", 5), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Prepared 100 seconds later than the other two, which puts it beyond the cutoff used below.
  ASSERT_EQ(store.prepareUpload(user.id, true, upload("young", "young-new", 5), quota, now + 100),
            MetadataStore::PrepareOutcome::Prepared);

  // The cutoff is inclusive: uploads prepared at exactly this time are returned. The checks by
  // index also rely on the result following the order of preparation.
  const auto expired = store.expiredUploads(now);
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].blobName, "old-replacement");
  EXPECT_EQ(expired[1].blobName, "old-new");
  EXPECT_EQ(expired[0].preparedAt, now);
  // The record still exists at this point, but completion applies the same cutoff and refuses it.
  // An upload can therefore not be confirmed once it has become due for removal.
  EXPECT_EQ(store.completeUpload(user.id, expired[1], 5, 1, quota, now).outcome,
            MetadataStore::CompleteOutcome::Expired);

  // Walks over the returned list rather than the store, so removing entries does not disturb the
  // loop. Uploads are identified by blob name alone here.
  for (const auto& upload : expired) store.forgetUpload(upload.blobName);
  EXPECT_TRUE(store.expiredUploads(now).empty());
  EXPECT_FALSE(store.findFile(user.id, "new")) << "a file that never got content goes with its upload";
  ASSERT_TRUE(store.findFile(user.id, "kept"));
  EXPECT_EQ(store.findFile(user.id, "kept")->blobName, "kept-blob") << "confirmed content stays";
  EXPECT_TRUE(store.pendingUpload(user.id, "young", "device:one"));
  // Only "kept" has confirmed content; "young" is still waiting for its upload and is not listed.
  EXPECT_EQ(store.listFiles(user.id).size(), 1u);
}

}  // namespace
}  // namespace ferrolyn::server
