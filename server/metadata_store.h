#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace ferrolyn::server {

struct UserRecord {
  std::string id;  // the service's user id
  std::string firebaseUid;
  std::string email;
  std::string displayName;
};

struct SessionRecord {
  std::string tokenHash;
  std::string userId;
  std::string deviceId;
  std::string platform;
  std::string appVersion;
  std::int64_t createdAt = 0;  // unix seconds
  std::int64_t expiresAt = 0;
};

struct FileRecord {
  std::string id;
  std::string userId;
  std::string relativePath;
  std::string fileName;
  std::string mimeType;
  std::int64_t sizeBytes = 0;
  std::string blobName;            // empty until the first upload is confirmed
  std::int64_t updatedAtMillis = 0;
};

// An upload handed out but not yet confirmed; each gets its own blob so an
// unconfirmed upload never replaces confirmed content.
struct UploadRecord {
  std::string blobName;
  std::string fileId;
  std::string relativePath;
  std::string fileName;
  std::string mimeType;
  std::int64_t declaredSize = 0;
  // Who prepared it (see Caller::uploader); only they can confirm it.
  std::string uploader;
  std::int64_t preparedAt = 0;  // unix seconds
};

// The owner of a session and the device it was opened for.
struct SessionOwner {
  UserRecord user;
  std::string deviceId;
};

struct Usage {
  std::int64_t usedBytes = 0;
  std::int64_t fileCount = 0;
};

// Prepared statements of one connection, by their text.
using PreparedStatements = std::unordered_map<std::string, sqlite3_stmt*>;

// Users, sessions and file metadata in one SQLite database (WAL). One
// connection, serialised by a mutex: the statements are all short.
class MetadataStore {
 public:
  explicit MetadataStore(const std::filesystem::path& databaseFile);
  ~MetadataStore();
  MetadataStore(const MetadataStore&) = delete;
  MetadataStore& operator=(const MetadataStore&) = delete;

  // Creates the user on first sight; refreshes e-mail and name otherwise.
  UserRecord upsertUser(const std::string& firebaseUid, const std::string& email,
                        const std::string& displayName, std::int64_t now);
  void createSession(const SessionRecord& session);
  // Revokes only a session of `userId`; someone else's token is left alone.
  void revokeSession(const std::string& tokenHash, const std::string& userId, std::int64_t now);
  std::optional<SessionOwner> userForSession(const std::string& tokenHash, std::int64_t now);

  // Files whose content has been confirmed, by path.
  std::vector<FileRecord> listFiles(const std::string& userId);
  std::optional<FileRecord> findFile(const std::string& userId, const std::string& fileId);
  Usage usage(const std::string& userId);

  enum class PrepareOutcome { Prepared, UnknownFile, OverQuota };
  // Records the upload (and a new file when `upload.fileId` names none yet)
  // after checking, in the same step, that the declared size fits the quota.
  // The upload is stamped as prepared at `now`.
  PrepareOutcome prepareUpload(const std::string& userId, bool newFile, const UploadRecord& upload,
                               std::int64_t quotaBytes, std::int64_t now);
  // The newest unconfirmed upload of `fileId` that `uploader` prepared.
  std::optional<UploadRecord> pendingUpload(const std::string& userId, const std::string& fileId,
                                            const std::string& uploader);

  enum class CompleteOutcome { Completed, OverQuota, Expired };
  struct Completion {
    CompleteOutcome outcome = CompleteOutcome::Completed;
    std::string replacedBlobName;  // previous content, now unreferenced
  };
  // Makes the upload the file's content with the size and time the blob
  // store reported, unless the real size breaks the quota or the upload was
  // prepared at or before `expiredUpTo` (or is gone already).
  Completion completeUpload(const std::string& userId, const UploadRecord& upload, std::int64_t sizeBytes,
                            std::int64_t updatedAtMillis, std::int64_t quotaBytes, std::int64_t expiredUpTo);
  // Unconfirmed uploads prepared at or before `expiredUpTo`, oldest first.
  std::vector<UploadRecord> expiredUploads(std::int64_t expiredUpTo);
  // Drops the upload, and its file too when that never got content and
  // has no other upload waiting.
  void forgetUpload(const std::string& blobName);

 private:
  void execute(const char* sql);
  void addUploadColumns();
  Usage usageLocked(const std::string& userId, const std::string& excludingFileId);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  PreparedStatements prepared_;
};

}  // namespace ferrolyn::server
