#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/task.h"
#include "core/text_buffer.h"

struct sqlite3;

// Raised when the preferences database cannot be opened, read or written.
// The text names the file and the database's own reason.
class PreferencesStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The platform's key-value preferences store: text and boolean values by
// key in one SQLite database (WAL, every write atomic and durable, the file
// readable by its owner only). A value of another type reads as absent.
// getUtf8s and setStrings, which move tens of megabytes and wait for the
// disk, run on a thread of the store's own; the other calls complete on the
// caller's thread, in order with them.
class PreferencesStore {
 public:
  // Opens lazily: a broken file shows up as a failure of the first call.
  explicit PreferencesStore(QString databasePath);
  ~PreferencesStore();
  PreferencesStore(const PreferencesStore&) = delete;
  PreferencesStore& operator=(const PreferencesStore&) = delete;

  // FERROLYN_DATA_DIR, else $XDG_DATA_HOME/ferrolyn, else ~/.local/share/ferrolyn.
  static QString defaultDataDirectory();
  static QString defaultDatabasePath();
  // The database file inside a data folder.
  static QString databasePathIn(const QString& dataDirectory);

  const QString& path() const { return path_; }

  Task<std::optional<QString>> getString(QString key);
  Task<void> setString(QString key, QString value);
  Task<std::optional<bool>> getBool(QString key);
  Task<void> setBool(QString key, bool value);
  Task<void> remove(QString key);
  // Empties the write-ahead log into the database, so that earlier
  // versions of removed values are gone from the files.
  Task<void> dropJournal();
  // A text value as its UTF-8 bytes, without decoding it: for values of
  // many megabytes.
  Task<std::optional<TextBuffer>> getUtf8(QString key);
  // Several text values as getUtf8 reads them, all in one read transaction:
  // what one commit left, even while another process writes. Read on the
  // store's thread.
  Task<std::vector<std::optional<TextBuffer>>> getUtf8s(std::vector<QString> keys);
  // The same values handed, in the order of `keys`, to `use` as their UTF-8
  // bytes (none when absent) while SQLite holds them, so that a value of
  // tens of megabytes that is decoded rather than kept is never copied.
  // `use` runs on the store's thread, through a connection of the store's
  // own for these reads: the other calls do not wait for it. An exception
  // of `use` ends the reading and propagates.
  using Utf8Use = std::function<void(std::size_t index, std::optional<std::string_view> utf8)>;
  Task<void> readUtf8s(std::vector<QString> keys, Utf8Use use);
  // Text values, given as UTF-8, set (or, for none, removed) in one
  // transaction: after a failure or a crash either all of them are stored
  // or none. Written on the store's thread.
  Task<void> setStrings(std::vector<std::pair<QString, std::optional<TextBuffer>>> values);

  // Changes whenever another connection, such as another process on the
  // same data folder, has committed a change; this store's own writes
  // leave it as it is.
  std::int64_t dataVersion();

  // Differs from every earlier mark once anything was committed since, by
  // this store or by another connection: for values kept in memory.
  struct ChangeMark {
    std::int64_t dataVersion = 0;
    std::uint64_t ownWrites = 0;
    bool operator==(const ChangeMark&) const = default;
  };
  ChangeMark changeMark();

 private:
  struct Statements;
  struct ReadingConnection;

  sqlite3* database();
  std::unique_ptr<ReadingConnection> openReadingConnection();
  [[noreturn]] void fail(const char* action) const;
  [[noreturn]] void fail(const char* action, sqlite3* db) const;
  std::optional<TextBuffer> read(const QString& key, const char* kind);
  void write(const QString& key, const char* kind, std::string_view value);
  void erase(const QString& key);
  std::int64_t readDataVersion();

  void readAll(const std::vector<QString>& keys, const Utf8Use& use);
  void writeAll(const std::vector<std::pair<QString, std::optional<TextBuffer>>>& values);

  QString path_;
  // Held by every use of the connection: the store's thread and the
  // caller's take turns.
  std::mutex mutex_;
  // Writes through this store, under mutex_.
  std::uint64_t ownWrites_ = 0;
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
  QThreadPool thread_;
};
