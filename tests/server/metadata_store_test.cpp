#include "metadata_store.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace ferrolyn::server {
namespace {

constexpr std::int64_t now = 1800000000;
constexpr std::int64_t quota = 1000;

class MetadataStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path databaseFile() const { return dir_.path() / "meta.sqlite3"; }
  UploadRecord upload(const std::string& fileId, const std::string& blob, std::int64_t size,
                      const std::string& path = "docs/a.txt") {
    return UploadRecord{blob, fileId, path, "a.txt", "text/plain", size};
  }
  // A confirmed file of `size` bytes.
  void addFile(MetadataStore& store, const UserRecord& user, const std::string& fileId, std::int64_t size) {
    ASSERT_EQ(store.prepareUpload(user.id, true, upload(fileId, fileId + "-blob", size), quota, now),
              MetadataStore::PrepareOutcome::Prepared);
    ASSERT_EQ(store.completeUpload(user.id, upload(fileId, fileId + "-blob", size), size, 1, quota).outcome,
              MetadataStore::CompleteOutcome::Completed);
  }

  testing::TempDir dir_;
};

TEST_F(MetadataStoreTest, UsersKeepTheirIdAcrossSignIns) {
  MetadataStore store(databaseFile());
  const UserRecord first = store.upsertUser("uid-1", "a@example.com", "A", now);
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
  EXPECT_EQ(store.userForSession("hash-a", now)->id, alice.id);
  EXPECT_FALSE(store.userForSession("hash-a", now + 100));
  EXPECT_FALSE(store.userForSession("unknown", now));

  store.revokeSession("hash-a", bob.id, now);  // not Bob's session: stays
  EXPECT_TRUE(store.userForSession("hash-a", now));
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
  EXPECT_FALSE(store.latestUpload(bob.id, "file-a"));
  EXPECT_EQ(store.prepareUpload(bob.id, false, upload("file-a", "bob-blob", 1), quota, now),
            MetadataStore::PrepareOutcome::UnknownFile);
}

TEST_F(MetadataStoreTest, OnlyConfirmedUploadsAreListedAndCounted) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  ASSERT_EQ(store.prepareUpload(user.id, true, upload("f1", "blob-1", 10), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  EXPECT_TRUE(store.listFiles(user.id).empty());
  EXPECT_EQ(store.usage(user.id).fileCount, 0);

  const auto pending = store.latestUpload(user.id, "f1");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->blobName, "blob-1");
  // The blob store's size wins over the announced one.
  store.completeUpload(user.id, *pending, 12, 1772373909123, quota);
  const auto files = store.listFiles(user.id);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].sizeBytes, 12);
  EXPECT_EQ(files[0].updatedAtMillis, 1772373909123);
  EXPECT_EQ(store.usage(user.id).usedBytes, 12);
  EXPECT_EQ(store.usage(user.id).fileCount, 1);
  EXPECT_FALSE(store.latestUpload(user.id, "f1"));
}

TEST_F(MetadataStoreTest, ReplacingContentHandsBackTheOldBlob) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 10);
  ASSERT_EQ(store.prepareUpload(user.id, false, upload("f1", "blob-2", 20, "docs/renamed.txt"), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Until confirmed, the old content stays the file's content.
  EXPECT_EQ(store.findFile(user.id, "f1")->blobName, "f1-blob");

  const auto completion = store.completeUpload(user.id, *store.latestUpload(user.id, "f1"), 20, 2, quota);
  EXPECT_EQ(completion.replacedBlobName, "f1-blob");
  const auto file = store.findFile(user.id, "f1");
  EXPECT_EQ(file->blobName, "blob-2");
  EXPECT_EQ(file->relativePath, "docs/renamed.txt");
  EXPECT_EQ(store.usage(user.id).usedBytes, 20);
}

TEST_F(MetadataStoreTest, QuotaCountsOtherFilesAndTheRealSize) {
  MetadataStore store(databaseFile());
  const UserRecord user = store.upsertUser("uid-a", "", "", now);
  addFile(store, user, "f1", 600);

  EXPECT_EQ(store.prepareUpload(user.id, true, upload("f2", "b2", 401), quota, now),
            MetadataStore::PrepareOutcome::OverQuota);
  EXPECT_FALSE(store.findFile(user.id, "f2")) << "a refused new file must not be left behind";
  EXPECT_EQ(store.prepareUpload(user.id, true, upload("f3", "b3", 400), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Replacing f1 does not count f1's old size twice.
  EXPECT_EQ(store.prepareUpload(user.id, false, upload("f1", "b1b", 1000), quota, now),
            MetadataStore::PrepareOutcome::Prepared);
  // Announced 400, but 401 bytes arrived.
  EXPECT_EQ(store.completeUpload(user.id, *store.latestUpload(user.id, "f3"), 401, 1, quota).outcome,
            MetadataStore::CompleteOutcome::OverQuota);
  EXPECT_EQ(store.listFiles(user.id).size(), 1u);
}

TEST_F(MetadataStoreTest, TextsKeepEveryByteAndSurviveARestart) {
  const std::string path = std::string("../a\0b/", 7) + std::string(10000, 'x');
  std::string userId;
  {
    MetadataStore store(databaseFile());
    const UserRecord user = store.upsertUser("uid-a", "", "", now);
    userId = user.id;
    ASSERT_EQ(store.prepareUpload(user.id, true, upload("f1", "b1", 3, path), quota, now),
              MetadataStore::PrepareOutcome::Prepared);
    store.completeUpload(user.id, *store.latestUpload(user.id, "f1"), 3, 1, quota);
    store.createSession(SessionRecord{"hash", user.id, "dev", "macos", "1.0.0", now, now + 100});
  }
  MetadataStore reopened(databaseFile());
  const auto files = reopened.listFiles(userId);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].relativePath, path);
  EXPECT_TRUE(reopened.userForSession("hash", now));
}

}  // namespace
}  // namespace ferrolyn::server
