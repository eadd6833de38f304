/*
 * Keeps users, sessions, files and waiting uploads in one SQLite database. Queries run under
 * mutex_, since all callers share a single connection and its prepared statements. An upload
 * passes through two steps: prepareUpload records it as waiting, then completeUpload moves its
 * data into the file's row, or forgetUpload drops it. Each of these runs in a transaction that is
 * undone unless it reaches its commit. A file counts in listings and usage only once it has a blob
 * name, so prepared files stay out of both.
 */
#include "metadata_store.h"

#include <sqlite3.h>

#include <stdexcept>

#include "crypto.h"

namespace ferrolyn::server {
namespace {

// Run at every start; IF NOT EXISTS leaves present tables as they are. A column added here would
// therefore not reach an existing database and needs a step like addUploadColumns. In files,
// blob_name stays NULL until the first upload is confirmed.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  firebase_uid TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  display_name TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  device_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER);
CREATE TABLE IF NOT EXISTS files(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  relative_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  blob_name TEXT,
  updated_at_ms INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS files_by_user_path ON files(user_id, relative_path, id);
CREATE TABLE IF NOT EXISTS uploads(
  blob_name TEXT PRIMARY KEY,
  file_id TEXT NOT NULL REFERENCES files(id),
  relative_path TEXT NOT NULL,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  declared_size INTEGER NOT NULL,
  created_seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS uploads_by_file ON uploads(file_id, created_seq);
)sql";

// The order must match the column numbers in uploadFromRow. The "up." prefix is needed because
// pendingUpload joins files, which has columns of the same names.
constexpr const char* uploadColumns =
    "up.blob_name, up.file_id, up.relative_path, up.file_name, up.mime_type, up.declared_size, up.uploader, "
    "up.prepared_at";

// One prepared statement; texts are bound with their length so that any
// byte, NUL included, is kept as it came.
class Statement {
 public:
  // Prepared once per connection and text, then reused: preparing took a
  // quarter of the service's time for a download's request.
  Statement(sqlite3* db, PreparedStatements& prepared, const std::string& sql) : db_(db) {
    // A reference into the map, so preparing fills the entry itself. Two live Statements with the
    // same SQL would share one handle and disturb each other's bindings and rows; a Statement must
    // be gone before its text is used again.
    sqlite3_stmt*& held = prepared[sql];
    if (!held && sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &held, nullptr) != SQLITE_OK) {
      // Without this an empty entry would stay behind for a text that could not be prepared.
      prepared.erase(sql);
      fail();
    }
    statement_ = held;
  }
  // Reset, so that a statement left mid-result holds no read transaction.
  ~Statement() {
    // The handle belongs to the map and is finalised by the store's destructor, so it is only made
    // ready for its next use here.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as a freshly built id may
    // be bound. Parameters count from 1, result columns from 0.
    check(sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int index, std::int64_t number) {
    check(sqlite3_bind_int64(statement_, index, number));
    return *this;
  }
  // True while a row is there.
  bool step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    // Anything but a row or the regular end throws, so a broken constraint in an INSERT surfaces
    // here. Statements without rows return false on success.
    if (result != SQLITE_DONE) fail();
    return false;
  }
  std::string text(int column) const {
    // The text is fetched before its length, as SQLite may convert the value first and the length
    // must describe the converted form. NULL is read as an empty string.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }
  std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

 private:
  void check(int result) {
    if (result != SQLITE_OK) fail();
  }
  [[noreturn]] void fail() { throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_)); }

  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

// The order must match the column numbers in fileFromRow.
constexpr const char* fileColumns =
    "id, user_id, relative_path, file_name, mime_type, size_bytes, blob_name, updated_at_ms";

UploadRecord uploadFromRow(const Statement& row) {
  return UploadRecord{row.text(0), row.text(1), row.text(2), row.text(3),
                      row.text(4), row.number(5), row.text(6), row.number(7)};
}

FileRecord fileFromRow(const Statement& row) {
  return FileRecord{row.text(0), row.text(1), row.text(2), row.text(3),
                    row.text(4), row.number(5), row.text(6), row.number(7)};
}

// Rolls back on destruction unless commit succeeded, so an early return or an exception undoes all
// changes. It's declared after the lock and before the statements: these are reset first, then the
// rollback runs, and only then is the mutex released.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start. Checks such as the quota then still hold when the
  // rows are written, even if another connection uses the database.
  explicit Transaction(sqlite3* db) : db_(db) { run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // The result is ignored because a destructor must not throw.
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    run("COMMIT");
    committed_ = true;
  }

 private:
  void run(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("SQLite: ") + sqlite3_errmsg(db_));
    }
  }
  sqlite3* db_;
  bool committed_ = false;
};

}  // namespace

MetadataStore::MetadataStore(const std::filesystem::path& databaseFile) {
  if (sqlite3_open_v2(databaseFile.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails; it holds the message and must
    // still be closed. The text is copied first because closing frees it.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + databaseFile.string() + ": " + message);
  }
  // Waits up to 5000 milliseconds for a lock held by another connection before a statement fails.
  sqlite3_busy_timeout(db_, 5000);
  execute("PRAGMA journal_mode=WAL");
  execute("PRAGMA synchronous=NORMAL");
  // SQLite sets this per connection, and without it the REFERENCES in the schema are commonly not
  // enforced.
  execute("PRAGMA foreign_keys=ON");
  // Big listings (100,000 files) should come from memory, not the page cache of the OS.
  execute("PRAGMA cache_size=-65536");
  execute(schema);
  // Comes after the schema, since it needs the uploads table.
  addUploadColumns();
}

// Databases from before uploads were bound to their uploader get the
// columns; their waiting uploads count as prepared now.
void MetadataStore::addUploadColumns() {
  Statement columns(db_, prepared_, "SELECT 1 FROM pragma_table_info('uploads') WHERE name = 'prepared_at'");
  // The schema creates uploads without the two columns, so a new database passes through here once
  // as well; later starts end at this line.
  if (columns.step()) return;
  execute("ALTER TABLE uploads ADD COLUMN uploader TEXT NOT NULL DEFAULT ''");
  execute("ALTER TABLE uploads ADD COLUMN prepared_at INTEGER NOT NULL DEFAULT 0");
  // With the default of 0 the waiting uploads would look long expired and be taken by the next
  // expiry.
  execute("UPDATE uploads SET prepared_at = CAST(strftime('%s', 'now') AS INTEGER)");
  execute("CREATE INDEX IF NOT EXISTS uploads_by_age ON uploads(prepared_at)");
}

MetadataStore::~MetadataStore() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalised
  // ones.
  for (const auto& [sql, statement] : prepared_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

void MetadataStore::execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "unknown error";
    // sqlite3_exec allocates the message, so it is copied and then freed before the throw.
    sqlite3_free(error);
    throw std::runtime_error("SQLite: " + message);
  }
}

UserRecord MetadataStore::upsertUser(const std::string& firebaseUid, const std::string& email,
                                     const std::string& displayName, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement insert(db_, prepared_,
                   "INSERT INTO users(id, firebase_uid, email, display_name, created_at) VALUES(?, ?, ?, ?, ?) "
                   "ON CONFLICT(firebase_uid) DO UPDATE SET email = excluded.email, "
                   "display_name = excluded.display_name");
  // The new id is used only for a first sign-in. For a known firebase_uid the conflict clause
  // updates email and name and keeps the stored id, which is why the id is read back below.
  insert.bind(1, "u_" + randomHex(12)).bind(2, firebaseUid).bind(3, email).bind(4, displayName).bind(5, now).step();
  Statement read(db_, prepared_, "SELECT id FROM users WHERE firebase_uid = ?");
  read.bind(1, firebaseUid);
  if (!read.step()) throw std::runtime_error("user vanished right after it was written");
  return UserRecord{read.text(0), firebaseUid, email, displayName};
}

void MetadataStore::createSession(const SessionRecord& session) {
  std::lock_guard lock(mutex_);
  // A temporary that lives to the end of the expression, so the handle is reset right after the
  // step. A token hash that already exists breaks the primary key and throws.
  Statement(db_, prepared_,
            "INSERT INTO sessions(token_hash, user_id, device_id, platform, app_version, created_at, expires_at) "
            "VALUES(?, ?, ?, ?, ?, ?, ?)")
      .bind(1, session.tokenHash)
      .bind(2, session.userId)
      .bind(3, session.deviceId)
      .bind(4, session.platform)
      .bind(5, session.appVersion)
      .bind(6, session.createdAt)
      .bind(7, session.expiresAt)
      .step();
}

void MetadataStore::revokeSession(const std::string& tokenHash, const std::string& userId, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // A repeated call keeps the first revocation time. A hash that is unknown or belongs to another
  // user changes nothing and raises no error.
  Statement(db_, prepared_, "UPDATE sessions SET revoked_at = ? WHERE token_hash = ? AND user_id = ? AND revoked_at IS NULL")
      .bind(1, now)
      .bind(2, tokenHash)
      .bind(3, userId)
      .step();
}

std::optional<SessionOwner> MetadataStore::userForSession(const std::string& tokenHash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // A session ends at its expiry second: with expires_at 1000 it is found at 999 and no longer at
  // 1000.
  Statement read(db_, prepared_,
                 "SELECT u.id, u.firebase_uid, u.email, u.display_name, s.device_id FROM sessions s "
                 "JOIN users u ON u.id = s.user_id "
                 "WHERE s.token_hash = ? AND s.revoked_at IS NULL AND s.expires_at > ?");
  read.bind(1, tokenHash).bind(2, now);
  if (!read.step()) return std::nullopt;
  return SessionOwner{UserRecord{read.text(0), read.text(1), read.text(2), read.text(3)}, read.text(4)};
}

std::vector<FileRecord> MetadataStore::listFiles(const std::string& userId) {
  std::lock_guard lock(mutex_);
  // Files whose first upload is still waiting have no blob and are left out. The order follows the
  // index files_by_user_path, so SQLite needs no separate sort.
  Statement read(db_, prepared_, (std::string("SELECT ") + fileColumns +
                       " FROM files WHERE user_id = ? AND blob_name IS NOT NULL ORDER BY relative_path, id"));
  read.bind(1, userId);
  std::vector<FileRecord> files;
  while (read.step()) files.push_back(fileFromRow(read));
  return files;
}

std::optional<FileRecord> MetadataStore::findFile(const std::string& userId, const std::string& fileId) {
  std::lock_guard lock(mutex_);
  // Unlike listFiles this also finds a file without a confirmed upload; its blob name is then
  // empty. Another user's file looks the same as a missing one.
  Statement read(db_, prepared_, (std::string("SELECT ") + fileColumns + " FROM files WHERE id = ? AND user_id = ?"));
  read.bind(1, fileId).bind(2, userId);
  if (!read.step()) return std::nullopt;
  return fileFromRow(read);
}

Usage MetadataStore::usageLocked(const std::string& userId, const std::string& excludingFileId) {
  // The caller must already hold mutex_. The file being replaced is left out, since its new size
  // takes the place of the old one. COALESCE turns the NULL sum of no rows into 0.
  Statement read(db_, prepared_,
                 "SELECT COALESCE(SUM(size_bytes), 0), COUNT(*) FROM files "
                 "WHERE user_id = ? AND blob_name IS NOT NULL AND id <> ?");
  read.bind(1, userId).bind(2, excludingFileId);
  read.step();
  return Usage{read.number(0), read.number(1)};
}

Usage MetadataStore::usage(const std::string& userId) {
  std::lock_guard lock(mutex_);
  return usageLocked(userId, std::string());
}

MetadataStore::PrepareOutcome MetadataStore::prepareUpload(const std::string& userId, bool newFile,
                                                           const UploadRecord& upload, std::int64_t quotaBytes,
                                                           std::int64_t now) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  if (newFile) {
    // The file row comes first because uploads.file_id refers to it. If the quota check below
    // fails, the rollback removes it again.
    Statement(db_, prepared_,
              "INSERT INTO files(id, user_id, relative_path, file_name, mime_type, created_at) "
              "VALUES(?, ?, ?, ?, ?, ?)")
        .bind(1, upload.fileId)
        .bind(2, userId)
        .bind(3, upload.relativePath)
        .bind(4, upload.fileName)
        .bind(5, upload.mimeType)
        .bind(6, now)
        .step();
  } else {
    Statement owned(db_, prepared_, "SELECT 1 FROM files WHERE id = ? AND user_id = ?");
    owned.bind(1, upload.fileId).bind(2, userId);
    if (!owned.step()) return PrepareOutcome::UnknownFile;
  }
  const Usage others = usageLocked(userId, upload.fileId);
  // Compares with what is left: with a quota of 100 and 80 used by other files, 20 fits and 21
  // does not. Waiting uploads are not counted, so completeUpload checks again with the real size.
  if (upload.declaredSize > quotaBytes - others.usedBytes) return PrepareOutcome::OverQuota;
  // created_seq is one above the highest waiting number, or 1 in an empty table: with 3 and 5
  // waiting the next is 6. It orders uploads prepared within the same second.
  Statement(db_, prepared_,
            "INSERT INTO uploads(blob_name, file_id, relative_path, file_name, mime_type, declared_size, uploader, "
            "prepared_at, created_seq) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, (SELECT COALESCE(MAX(created_seq), 0) + 1 FROM uploads))")
      .bind(1, upload.blobName)
      .bind(2, upload.fileId)
      .bind(3, upload.relativePath)
      .bind(4, upload.fileName)
      .bind(5, upload.mimeType)
      .bind(6, upload.declaredSize)
      .bind(7, upload.uploader)
      .bind(8, now)
      .step();
  transaction.commit();
  return PrepareOutcome::Prepared;
}

std::optional<UploadRecord> MetadataStore::pendingUpload(const std::string& userId, const std::string& fileId,
                                                         const std::string& uploader) {
  std::lock_guard lock(mutex_);
  // Several uploads may wait for one file; the one this uploader prepared last wins. uploads has
  // no user column, so ownership is checked through files.
  Statement read(db_, prepared_, (std::string("SELECT ") + uploadColumns +
                       " FROM uploads up JOIN files f ON f.id = up.file_id "
                       "WHERE up.file_id = ? AND f.user_id = ? AND up.uploader = ? "
                       "ORDER BY up.created_seq DESC LIMIT 1"));
  read.bind(1, fileId).bind(2, userId).bind(3, uploader);
  if (!read.step()) return std::nullopt;
  return uploadFromRow(read);
}

std::vector<UploadRecord> MetadataStore::expiredUploads(std::int64_t expiredUpTo) {
  std::lock_guard lock(mutex_);
  // The counterpart to the check in completeUpload: with expiredUpTo 1000, an upload prepared at
  // 1000 is listed here and one prepared at 1001 can still be confirmed.
  Statement read(db_, prepared_, (std::string("SELECT ") + uploadColumns +
                       " FROM uploads up WHERE up.prepared_at <= ? ORDER BY up.created_seq"));
  read.bind(1, expiredUpTo);
  std::vector<UploadRecord> uploads;
  while (read.step()) uploads.push_back(uploadFromRow(read));
  return uploads;
}

MetadataStore::Completion MetadataStore::completeUpload(const std::string& userId, const UploadRecord& upload,
                                                        std::int64_t sizeBytes, std::int64_t updatedAtMillis,
                                                        std::int64_t quotaBytes, std::int64_t expiredUpTo) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  // Claimed in the same step as it is confirmed: an upload that expired, or
  // that a parallel request confirmed or dropped, is not confirmed again.
  Statement claim(db_, prepared_, "DELETE FROM uploads WHERE blob_name = ? AND file_id = ? AND prepared_at > ?");
  claim.bind(1, upload.blobName).bind(2, upload.fileId).bind(3, expiredUpTo).step();
  // No deleted row means there was nothing left to claim. The count belongs to the latest change
  // on the connection, so no other write may come between the two.
  if (sqlite3_changes(db_) != 1) return Completion{CompleteOutcome::Expired, {}};
  const Usage others = usageLocked(userId, upload.fileId);
  // Leaving here rolls the claim back too, so the upload is waiting again and can be dropped with
  // forgetUpload.
  if (sizeBytes > quotaBytes - others.usedBytes) return Completion{CompleteOutcome::OverQuota, {}};

  // Read before the UPDATE overwrites it; the caller needs the old blob's name. COALESCE gives a
  // file without a blob an empty name.
  Statement previous(db_, prepared_, "SELECT COALESCE(blob_name, '') FROM files WHERE id = ? AND user_id = ?");
  previous.bind(1, upload.fileId).bind(2, userId);
  const std::string replaced = previous.step() ? previous.text(0) : std::string();
  // Every confirmed version is strictly later than the one it replaces, even
  // within the blob store's one-second clock: clients tell versions apart by
  // id, size and this time.
  Statement(db_, prepared_,
            "UPDATE files SET relative_path = ?, file_name = ?, mime_type = ?, size_bytes = ?, blob_name = ?, "
            "updated_at_ms = MAX(?, COALESCE(updated_at_ms, 0) + 1) WHERE id = ? AND user_id = ?")
      .bind(1, upload.relativePath)
      .bind(2, upload.fileName)
      .bind(3, upload.mimeType)
      .bind(4, sizeBytes)
      .bind(5, upload.blobName)
      .bind(6, updatedAtMillis)
      .bind(7, upload.fileId)
      .bind(8, userId)
      .step();
  transaction.commit();
  // Names the blob that no row of this file uses any more. It is empty when there was none before
  // or when the name is unchanged, so that the current blob is not reported as replaced.
  return Completion{CompleteOutcome::Completed, replaced == upload.blobName ? std::string() : replaced};
}

void MetadataStore::forgetUpload(const std::string& blobName) {
  std::lock_guard lock(mutex_);
  Transaction transaction(db_);
  Statement owner(db_, prepared_, "SELECT file_id FROM uploads WHERE blob_name = ?");
  owner.bind(1, blobName);
  // An unknown or already confirmed upload is no error; the empty transaction is rolled back.
  if (!owner.step()) return;
  const std::string fileId = owner.text(0);
  // The upload must go before the file: its reference would block deleting the file, and the NOT
  // EXISTS below would still see it.
  Statement(db_, prepared_, "DELETE FROM uploads WHERE blob_name = ?").bind(1, blobName).step();
  // Removes the file row only if it never got a blob and no other upload waits for it. A file with
  // a confirmed version outlives a dropped replacement.
  Statement(db_, prepared_,
            "DELETE FROM files WHERE id = ? AND blob_name IS NULL "
            "AND NOT EXISTS (SELECT 1 FROM uploads WHERE file_id = ?)")
      .bind(1, fileId)
      .bind(2, fileId)
      .step();
  transaction.commit();
}

}  // namespace ferrolyn::server
