#include "platform/preferences_store.h"

#include "core/worker.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* kText = "text";
constexpr const char* kBool = "bool";

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

constexpr const char* kSelect = "SELECT kind, value FROM preferences WHERE key = ?1";

// Hands the value of `key`, when it is of `kind`, to `use` while the
// statement holds it, none otherwise; SQLite's result code. The statement
// is reset either way.
template <typename Use>
int withValue(sqlite3_stmt* s, const QString& key, const char* kind, Use&& use) {
  const QByteArray k = key.toUtf8();
  sqlite3_bind_text(s, 1, k.constData(), static_cast<int>(k.size()), SQLITE_STATIC);
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{s};
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return rc;
  std::optional<std::string_view> value;
  if (rc == SQLITE_ROW) {
    const auto* storedKind = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (storedKind && std::string_view(storedKind) == kind) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      value.emplace(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
    }
  }
  use(value);
  return rc;
}

// Makes the folder (owner-only when we create it) and the file (0600) before
// SQLite does, so that neither ever exists with wider permissions; the WAL
// and shared-memory files take the database file's mode.
void prepareFile(const QString& path) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QFileInfo::exists(folder)) {
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0700);
  }
  const QByteArray file = QFile::encodeName(path);
  int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::chmod(file.constData(), 0600);
}

// SQLite's own copies of a large value (the record it builds to write
// one, the value it gathers from overflow pages to read one) are as large
// as the value: they go to large-block memory like the value itself. Each
// block starts with its total size.
constexpr std::size_t kSizeHeader = 16;

void* sqliteAllocate(int bytes) {
  const std::size_t total = static_cast<std::size_t>(bytes) + kSizeHeader;
  auto* block = static_cast<char*>(allocateLarge(total));
  if (!block) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = total;
  return block + kSizeHeader;
}

char* blockOf(void* memory) { return static_cast<char*>(memory) - kSizeHeader; }
std::size_t totalOf(void* memory) { return *reinterpret_cast<std::size_t*>(blockOf(memory)); }

void sqliteFree(void* memory) {
  if (memory) releaseLarge(blockOf(memory), totalOf(memory));
}

int sqliteSize(void* memory) { return memory ? static_cast<int>(totalOf(memory) - kSizeHeader) : 0; }

void* sqliteResize(void* memory, int bytes) {
  const std::size_t old = totalOf(memory);
  const std::size_t total = static_cast<std::size_t>(bytes) + kSizeHeader;
  if (old < kLargeBlock && total < kLargeBlock) {
    auto* block = static_cast<char*>(std::realloc(blockOf(memory), total));
    if (!block) return nullptr;
    *reinterpret_cast<std::size_t*>(block) = total;
    return block + kSizeHeader;
  }
  void* moved = sqliteAllocate(bytes);
  if (!moved) return nullptr;
  std::memcpy(moved, memory, std::min(old, total) - kSizeHeader);
  sqliteFree(memory);
  return moved;
}

int sqliteRoundUp(int bytes) { return (bytes + 7) & ~7; }
int sqliteInit(void*) { return SQLITE_OK; }
void sqliteShutdown(void*) {}

// Before SQLite's first use in the process; should something have used it
// already, it keeps its own allocator and only runs slower.
void useLargeBlocksInSqlite() {
  static sqlite3_mem_methods methods{sqliteAllocate, sqliteFree,    sqliteResize,   sqliteSize,
                                     sqliteRoundUp,  sqliteInit, sqliteShutdown, nullptr};
  static const int configured = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  (void)configured;
}

}  // namespace

struct PreferencesStore::Statements {
  Statement select;
  Statement upsert;
  Statement remove;
  Statement dataVersion;
};

// Declared in this order so that the statement goes before its connection.
struct PreferencesStore::ReadingConnection {
  Connection connection;
  Statement select;
};

PreferencesStore::PreferencesStore(QString databasePath) : path_(std::move(databasePath)) {
  // One at a time, in the order asked.
  thread_.setMaxThreadCount(1);
}

PreferencesStore::~PreferencesStore() {
  thread_.waitForDone();
  statements_.reset();
  if (db_) sqlite3_close(db_);
}

QString PreferencesStore::defaultDataDirectory() {
  const QString configured = qEnvironmentVariable("FERROLYN_DATA_DIR");
  if (!configured.isEmpty()) return QDir::cleanPath(configured);
  QString base = qEnvironmentVariable("XDG_DATA_HOME");
  if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + QStringLiteral("/.local/share");
  return QDir::cleanPath(base + QStringLiteral("/ferrolyn"));
}

QString PreferencesStore::defaultDatabasePath() { return databasePathIn(defaultDataDirectory()); }

QString PreferencesStore::databasePathIn(const QString& dataDirectory) {
  return dataDirectory + QStringLiteral("/preferences.sqlite");
}

void PreferencesStore::fail(const char* action) const { fail(action, db_); }

void PreferencesStore::fail(const char* action, sqlite3* db) const {
  const char* reason = db ? sqlite3_errmsg(db) : "out of memory";
  throw PreferencesStoreError(QStringLiteral("Einstellungsdatei „%1“ konnte nicht %2 werden: %3")
                                  .arg(path_, QString::fromUtf8(action), QString::fromUtf8(reason))
                                  .toStdString());
}

namespace {

bool keepsRowsInKeyTree(sqlite3* db) {
  Statement s;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'preferences'", -1,
                         &s.handle, nullptr) != SQLITE_OK ||
      sqlite3_step(s.handle) != SQLITE_ROW) {
    return false;
  }
  const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(s.handle, 0));
  return sql && QByteArrayView(sql).toByteArray().toUpper().contains("WITHOUT ROWID");
}

// Files of earlier versions keep the table WITHOUT ROWID: every row, a
// file index of tens of megabytes too, then sits in the key's own b-tree,
// and looking up any small key can read a whole index value on the way.
// The rows move once, in one transaction, into a table whose key b-tree
// holds only keys; if that fails the old table goes on serving as before.
void moveOutOfKeyTree(sqlite3* db) {
  if (!keepsRowsInKeyTree(db)) return;
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  // Another program may have moved them meanwhile. The old pages are
  // zeroed as they are freed: a secret later removed from the new table
  // must not linger in them.
  const bool moved = !keepsRowsInKeyTree(db) ||
                     sqlite3_exec(db,
                                  "PRAGMA secure_delete=ON;"
                                  "CREATE TABLE preferences_moved("
                                  "  key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL);"
                                  "INSERT INTO preferences_moved(key, kind, value) SELECT key, kind, value FROM preferences;"
                                  "DROP TABLE preferences;"
                                  "ALTER TABLE preferences_moved RENAME TO preferences;"
                                  "COMMIT;",
                                  nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!moved || !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "PRAGMA secure_delete=FAST", nullptr, nullptr, nullptr);
}

}  // namespace

sqlite3* PreferencesStore::database() {
  if (statements_) return db_;
  if (!db_) {
    useLargeBlocksInSqlite();
    prepareFile(path_);
    if (sqlite3_open_v2(QFile::encodeName(path_).constData(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      fail("geöffnet");
    }
    sqlite3_busy_timeout(db_, 10'000);
  }
  // A file that is not a database fails here, before anything is written.
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      // A removed secret must not linger in the file's free space.
      "PRAGMA secure_delete=FAST;"
      "CREATE TABLE IF NOT EXISTS preferences("
      "  key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL);";
  // Not mapped: the writes of a large index walk its old pages, which
  // would then stay resident through the map for as long as the program
  // runs. Large reads go through the reading connection.
  if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) fail("gelesen");
  moveOutOfKeyTree(db_);

  auto statements = std::make_unique<Statements>();
  auto prepare = [this](Statement& s, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.handle, nullptr) != SQLITE_OK)
      fail("gelesen");
  };
  prepare(statements->select, kSelect);
  prepare(statements->upsert,
          "INSERT INTO preferences(key, kind, value) VALUES(?1, ?2, ?3) "
          "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
  prepare(statements->remove, "DELETE FROM preferences WHERE key = ?1");
  prepare(statements->dataVersion, "PRAGMA data_version");
  statements_ = std::move(statements);
  return db_;
}

std::optional<TextBuffer> PreferencesStore::read(const QString& key, const char* kind) {
  database();
  std::optional<TextBuffer> result;
  const int rc = withValue(statements_->select.handle, key, kind, [&](std::optional<std::string_view> value) {
    if (value) result.emplace().append(*value);
  });
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("gelesen");
  return result;
}

// Loads are rare: each opens its own and closes it after, so that what
// the connection holds (its page cache) does not stay.
std::unique_ptr<PreferencesStore::ReadingConnection> PreferencesStore::openReadingConnection() {
  {
    // The file, its mode and its table come from the main connection.
    const std::lock_guard lock(mutex_);
    database();
  }
  auto reading = std::make_unique<ReadingConnection>();
  sqlite3*& db = reading->connection.db;
  if (sqlite3_open_v2(QFile::encodeName(path_).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    fail("geöffnet", db);
  }
  sqlite3_busy_timeout(db, 10'000);
  // Not mapped: with the file mapped here as well, a fresh program that
  // loaded the index and ran once peaked ≈ 50 MiB higher; reading pages
  // into SQLite's small cache costs about the same time.
  if (sqlite3_prepare_v3(db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &reading->select.handle, nullptr) != SQLITE_OK) {
    fail("gelesen", db);
  }
  return reading;
}

void PreferencesStore::write(const QString& key, const char* kind, std::string_view v) {
  database();
  sqlite3_stmt* s = statements_->upsert.handle;
  const QByteArray k = key.toUtf8();
  sqlite3_bind_text(s, 1, k.constData(), static_cast<int>(k.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, kind, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) fail("geschrieben");
  ++ownWrites_;
}

Task<std::optional<QString>> PreferencesStore::getString(QString key) {
  std::optional<TextBuffer> stored;
  {
    const std::lock_guard lock(mutex_);
    stored = read(key, kText);
  }
  if (!stored) co_return std::nullopt;
  co_return QString::fromUtf8(stored->data(), static_cast<qsizetype>(stored->size()));
}

Task<std::optional<TextBuffer>> PreferencesStore::getUtf8(QString key) {
  const std::lock_guard lock(mutex_);
  co_return read(key, kText);
}

void PreferencesStore::readAll(const std::vector<QString>& keys, const Utf8Use& use) {
  const std::unique_ptr<ReadingConnection> reading = openReadingConnection();
  sqlite3* db = reading->connection.db;
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) fail("gelesen", db);
  try {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const int rc = withValue(reading->select.handle, keys[i], kText,
                               [&](std::optional<std::string_view> value) { use(i, value); });
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("gelesen", db);
    }
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  // Ending a transaction that only read cannot lose anything.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

Task<void> PreferencesStore::readUtf8s(std::vector<QString> keys, Utf8Use use) {
  // Named: GCC 12 mishandles a capturing temporary inside co_await.
  auto reading = onWorker([this, keys = std::move(keys), use = std::move(use)] { readAll(keys, use); }, &thread_);
  co_await reading;
}

Task<std::vector<std::optional<TextBuffer>>> PreferencesStore::getUtf8s(std::vector<QString> keys) {
  auto values = std::make_shared<std::vector<std::optional<TextBuffer>>>(keys.size());
  Utf8Use copy = [values](std::size_t index, std::optional<std::string_view> utf8) {
    if (utf8) (*values)[index].emplace().append(*utf8);
  };
  auto reading = readUtf8s(std::move(keys), std::move(copy));
  co_await std::move(reading);
  co_return std::move(*values);
}

Task<void> PreferencesStore::setString(QString key, QString value) {
  const QByteArray utf8 = value.toUtf8();
  const std::lock_guard lock(mutex_);
  write(key, kText, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
  co_return;
}

Task<std::optional<bool>> PreferencesStore::getBool(QString key) {
  std::optional<TextBuffer> stored;
  {
    const std::lock_guard lock(mutex_);
    stored = read(key, kBool);
  }
  if (!stored) co_return std::nullopt;
  co_return stored->view() == "1";
}

Task<void> PreferencesStore::setBool(QString key, bool value) {
  const std::lock_guard lock(mutex_);
  write(key, kBool, value ? "1" : "0");
  co_return;
}

void PreferencesStore::erase(const QString& key) {
  database();
  sqlite3_stmt* s = statements_->remove.handle;
  const QByteArray k = key.toUtf8();
  sqlite3_bind_text(s, 1, k.constData(), static_cast<int>(k.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) fail("geschrieben");
  ++ownWrites_;
}

Task<void> PreferencesStore::dropJournal() {
  // Readers of other processes may keep part of it; what they hold is
  // dropped at their next checkpoint.
  const std::lock_guard lock(mutex_);
  sqlite3_wal_checkpoint_v2(database(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  co_return;
}

Task<void> PreferencesStore::remove(QString key) {
  const std::lock_guard lock(mutex_);
  erase(key);
  co_return;
}

void PreferencesStore::writeAll(const std::vector<std::pair<QString, std::optional<TextBuffer>>>& values) {
  const std::lock_guard lock(mutex_);
  sqlite3* db = database();
  // IMMEDIATE takes the write lock up front, so that a second process
  // waits here instead of failing in the middle.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("geschrieben");
  try {
    for (const auto& [key, value] : values) {
      if (value) write(key, kText, value->view());
      else erase(key);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("geschrieben");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

Task<void> PreferencesStore::setStrings(std::vector<std::pair<QString, std::optional<TextBuffer>>> values) {
  // The values are freed on the store's thread too: tens of megabytes.
  auto writing = onWorker(
      [this, values = std::make_shared<std::vector<std::pair<QString, std::optional<TextBuffer>>>>(std::move(values))]() mutable {
        writeAll(*values);
        values.reset();
      },
      &thread_);
  co_await writing;
}

std::int64_t PreferencesStore::dataVersion() {
  const std::lock_guard lock(mutex_);
  return readDataVersion();
}

PreferencesStore::ChangeMark PreferencesStore::changeMark() {
  const std::lock_guard lock(mutex_);
  return ChangeMark{readDataVersion(), ownWrites_};
}

std::int64_t PreferencesStore::readDataVersion() {
  database();
  sqlite3_stmt* s = statements_->dataVersion.handle;
  const int rc = sqlite3_step(s);
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_reset(s);
  if (rc != SQLITE_ROW) fail("gelesen");
  return version;
}
