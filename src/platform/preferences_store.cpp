#include "platform/preferences_store.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kText = "text";
constexpr const char* kBool = "bool";

struct Statement {
  sqlite3_stmt* handle = nullptr;
  ~Statement() { sqlite3_finalize(handle); }
};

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

}  // namespace

struct PreferencesStore::Statements {
  Statement select;
  Statement upsert;
  Statement remove;
  Statement dataVersion;
};

PreferencesStore::PreferencesStore(QString databasePath) : path_(std::move(databasePath)) {}

PreferencesStore::~PreferencesStore() {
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

void PreferencesStore::fail(const char* action) const {
  const char* reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
  throw PreferencesStoreError(QStringLiteral("Einstellungsdatei „%1“ konnte nicht %2 werden: %3")
                                  .arg(path_, QString::fromUtf8(action), QString::fromUtf8(reason))
                                  .toStdString());
}

sqlite3* PreferencesStore::database() {
  if (statements_) return db_;
  if (!db_) {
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
      // The file index is tens of megabytes: read it through the page
      // cache's own pages instead of one read call per database page.
      "PRAGMA mmap_size=268435456;"
      "CREATE TABLE IF NOT EXISTS preferences("
      "  key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;";
  if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) fail("gelesen");

  auto statements = std::make_unique<Statements>();
  auto prepare = [this](Statement& s, const char* sql) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.handle, nullptr) != SQLITE_OK)
      fail("gelesen");
  };
  prepare(statements->select, "SELECT kind, value FROM preferences WHERE key = ?1");
  prepare(statements->upsert,
          "INSERT INTO preferences(key, kind, value) VALUES(?1, ?2, ?3) "
          "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, value = excluded.value");
  prepare(statements->remove, "DELETE FROM preferences WHERE key = ?1");
  prepare(statements->dataVersion, "PRAGMA data_version");
  statements_ = std::move(statements);
  return db_;
}

std::optional<QByteArray> PreferencesStore::read(const QString& key, const char* kind) {
  database();
  sqlite3_stmt* s = statements_->select.handle;
  const QByteArray k = key.toUtf8();
  sqlite3_bind_text(s, 1, k.constData(), static_cast<int>(k.size()), SQLITE_STATIC);
  std::optional<QByteArray> result;
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    const auto* storedKind = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    if (storedKind && std::string_view(storedKind) == kind) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      result = QByteArray(text, sqlite3_column_bytes(s, 1));
    }
  }
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("gelesen");
  return result;
}

void PreferencesStore::write(const QString& key, const char* kind, const QByteArray& v) {
  database();
  sqlite3_stmt* s = statements_->upsert.handle;
  const QByteArray k = key.toUtf8();
  sqlite3_bind_text(s, 1, k.constData(), static_cast<int>(k.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, kind, -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, v.constData(), static_cast<int>(v.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  if (rc != SQLITE_DONE) fail("geschrieben");
}

Task<std::optional<QString>> PreferencesStore::getString(QString key) {
  std::optional<QByteArray> stored = read(key, kText);
  if (!stored) co_return std::nullopt;
  co_return QString::fromUtf8(*stored);
}

Task<std::optional<QByteArray>> PreferencesStore::getUtf8(QString key) { co_return read(key, kText); }

Task<void> PreferencesStore::setString(QString key, QString value) {
  write(key, kText, value.toUtf8());
  co_return;
}

Task<std::optional<bool>> PreferencesStore::getBool(QString key) {
  auto stored = read(key, kBool);
  if (!stored) co_return std::nullopt;
  co_return *stored == "1";
}

Task<void> PreferencesStore::setBool(QString key, bool value) {
  write(key, kBool, value ? QByteArrayLiteral("1") : QByteArrayLiteral("0"));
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
}

Task<void> PreferencesStore::remove(QString key) {
  erase(key);
  co_return;
}

Task<void> PreferencesStore::setStrings(std::vector<std::pair<QString, std::optional<QByteArray>>> values) {
  sqlite3* db = database();
  // IMMEDIATE takes the write lock up front, so that a second process
  // waits here instead of failing in the middle.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) fail("geschrieben");
  try {
    for (const auto& [key, value] : values) {
      if (value) write(key, kText, *value);
      else erase(key);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) fail("geschrieben");
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  co_return;
}

std::int64_t PreferencesStore::dataVersion() {
  database();
  sqlite3_stmt* s = statements_->dataVersion.handle;
  const int rc = sqlite3_step(s);
  const std::int64_t version = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_reset(s);
  if (rc != SQLITE_ROW) fail("gelesen");
  return version;
}
