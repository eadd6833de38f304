/*
 * Exercises PreferencesStore, which keeps typed values by key in an SQLite file, by running its
 * tasks to their end with runSync. The fixture gives each test a folder and database path of its
 * own, and a second store on the same path shows what really reached the file. Several tests also
 * open that file directly through SQLite, to add a trigger, change a row or rebuild the table in
 * an older layout, and then watch how the store copes. The rest covers file modes, a corrupt file
 * and the choice of the default path.
 */
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/spawn.h"
#include "platform/preferences_store.h"
#include "support/temp_folder.h"

namespace {

// Masks off the file type bits, so that the result compares directly with values such as 0600.
// When stat fails, the test is marked as failed but goes on.
int modeOf(const QString& path) {
  struct stat st{};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 0777;
}

class PreferencesStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before dbPath, whose initialiser calls it; members are initialised in the
  // order of their declaration.
  TempFolder folder;
  QString dbPath = folder.file(QStringLiteral("data/ferrolyn/preferences.sqlite"));
};

TEST_F(PreferencesStoreTest, StoresTextAndFlagsAcrossInstances) {
  {
    // This store ends with the block, so the values read below can only come from the file.
    PreferencesStore store(dbPath);
    runSync(store.setString(QStringLiteral("k_text"), QStringLiteral("Grüße 🌍")));
    runSync(store.setBool(QStringLiteral("k_flag"), true));
    runSync(store.setString(QStringLiteral("k_gone"), QStringLiteral("x")));
    runSync(store.remove(QStringLiteral("k_gone")));
    // Removing a key that was never set must succeed quietly; a throw here would fail the test.
    runSync(store.remove(QStringLiteral("k_never_set")));
  }
  PreferencesStore reopened(dbPath);
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("k_text"))), QStringLiteral("Grüße 🌍"));
  EXPECT_EQ(runSync(reopened.getBool(QStringLiteral("k_flag"))), true);
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("k_gone"))), std::nullopt);
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("k_missing"))), std::nullopt);
}

TEST_F(PreferencesStoreTest, ValueOfAnotherTypeReadsAsAbsent) {
  PreferencesStore store(dbPath);
  // A key holds one value of one type. The stored false is no text, and the text "true" that
  // replaces it below is no flag, so neither getter converts the other's value.
  runSync(store.setBool(QStringLiteral("k"), false));
  EXPECT_EQ(runSync(store.getString(QStringLiteral("k"))), std::nullopt);
  EXPECT_EQ(runSync(store.getBool(QStringLiteral("k"))), false);
  runSync(store.setString(QStringLiteral("k"), QStringLiteral("true")));
  EXPECT_EQ(runSync(store.getBool(QStringLiteral("k"))), std::nullopt);
  EXPECT_EQ(runSync(store.getString(QStringLiteral("k"))), QStringLiteral("true"));
}

TEST_F(PreferencesStoreTest, EmptyTextAndLargeValuesSurvive) {
  PreferencesStore store(dbPath);
  const QString big(5'000'000, QChar(u'x'));
  runSync(store.setString(QStringLiteral("empty"), QString()));
  runSync(store.setString(QStringLiteral("big"), big));
  // Comparing an optional with a plain QString holds only when the optional has a value, so this
  // tells stored empty text from an absent key.
  EXPECT_EQ(runSync(store.getString(QStringLiteral("empty"))), QString());
  EXPECT_EQ(runSync(store.getString(QStringLiteral("big")))->size(), big.size());
}

TEST_F(PreferencesStoreTest, SetStringsStoresAllOrNothing) {
  PreferencesStore store(dbPath);
  runSync(store.setString(QStringLiteral("a"), QStringLiteral("old a")));
  runSync(store.setString(QStringLiteral("c"), QStringLiteral("old c")));
  using Values = std::vector<std::pair<QString, std::optional<TextBuffer>>>;
  // Builds a batch from literals; a null value becomes nullopt, which asks setStrings to remove
  // that key.
  const auto values = [](std::initializer_list<std::pair<const char*, const char*>> given) {
    Values values;
    for (const auto& [key, value] : given) {
      values.emplace_back(QString::fromUtf8(key), value ? std::optional<TextBuffer>(QByteArrayView(value)) : std::nullopt);
    }
    return values;
  };
  // One batch covers all three effects: "a" is overwritten, "b" is inserted and "c" is removed.
  runSync(store.setStrings(values({{"a", "new a"}, {"b", "new b"}, {"c", nullptr}})));
  EXPECT_EQ(runSync(store.getString(QStringLiteral("a"))), QStringLiteral("new a"));
  EXPECT_EQ(runSync(store.getString(QStringLiteral("b"))), QStringLiteral("new b"));
  EXPECT_EQ(runSync(store.getString(QStringLiteral("c"))), std::nullopt);

  // Another program's rule that refuses the middle write of the next batch.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &other), SQLITE_OK);
  // The trigger is stored in the database file, so the store opened below meets it as well. It
  // fires on updates only, and "b" has had a row since the first batch.
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON preferences WHEN new.key = 'b' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  PreferencesStore reopened(dbPath);
  // "a" is written before "b" is refused, so it must be rolled back to "new a"; "c" must still be
  // absent afterwards. Without one transaction around the batch, "newer a" would remain.
  EXPECT_THROW(runSync(reopened.setStrings(values({{"a", "newer a"}, {"b", "newer b"}, {"c", "newer c"}}))),
               PreferencesStoreError);
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("a"))), QStringLiteral("new a"));
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("b"))), QStringLiteral("new b"));
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("c"))), std::nullopt);
  // The store is usable again after the failed batch.
  runSync(reopened.setString(QStringLiteral("a"), QStringLiteral("after")));
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("a"))), QStringLiteral("after"));
}

// Batches are written and read on the store's own thread while the caller
// goes on: started together, they still take effect in the order asked,
// and a read started between two writes sees the first and not the second.
TEST_F(PreferencesStoreTest, BatchesStartedTogetherTakeEffectInTheOrderAsked) {
  PreferencesStore store(dbPath);
  const std::vector<QString> keys{QStringLiteral("files"), QStringLiteral("state")};
  // Batch n repeats the letter 'a' + n for 2,000,000 + n bytes, so both the length and the letter
  // of a value tell which batch it came from.
  const auto batch = [&](int n) {
    std::vector<std::pair<QString, std::optional<TextBuffer>>> values;
    // Large enough that the write takes a while.
    for (const QString& key : keys) values.emplace_back(key, TextBuffer(QByteArray(2'000'000 + n, static_cast<char>('a' + n))));
    // Batches 1 and 3 remove "state" instead of writing it, so its presence also shows which batch
    // came last.
    if (n % 2 == 1) values.back().second.reset();
    return values;
  };
  std::vector<Task<void>> writes;
  std::optional<Task<std::vector<std::optional<TextBuffer>>>> readBetween;
  for (int n = 0; n < 4; ++n) {
    writes.push_back(store.setStrings(batch(n)));
    // start() sets the write going without waiting for it, so later batches are asked for while
    // earlier ones may still be under way.
    writes.back().start();
    // The read is started after batch 2 and before batch 3. It must therefore find 2,000,002 times
    // 'c' under both keys, although batch 3 removes "state".
    if (n == 2) {
      readBetween.emplace(store.getUtf8s(keys));
      readBetween->start();
    }
  }
  // The tasks are awaited only now, when all four writes and the read have been started; each is
  // moved from and cannot be used again.
  for (Task<void>& write : writes) runSync(std::move(write));
  const std::vector<std::optional<TextBuffer>> between = runSync(std::move(*readBetween));
  ASSERT_EQ(between.size(), 2u);
  ASSERT_TRUE(between[0] && between[1]);
  EXPECT_EQ(between[0]->view(), std::string(2'000'002, 'c'));
  EXPECT_EQ(between[1]->view(), std::string(2'000'002, 'c'));

  const std::vector<std::optional<TextBuffer>> last = runSync(store.getUtf8s(keys));
  ASSERT_TRUE(last[0]);
  // Batch 3 wins: 'a' + 3 is 'd', and the length is 2,000,003.
  EXPECT_EQ(last[0]->view(), std::string(2'000'003, 'd'));
  EXPECT_FALSE(last[1]) << "the last batch removed it";
  // Calls on the caller's thread come after what was awaited.
  EXPECT_EQ(runSync(store.getString(keys[0]))->size(), 2'000'003);
}

// readUtf8s hands each value while SQLite holds it: absent keys and values
// of another type come as none, in the order of the keys; a failure of the
// receiver ends the read transaction, so that later reads see later writes.
TEST_F(PreferencesStoreTest, ReadUtf8sHandsValuesInOrderAndEndsItsTransactionOnFailure) {
  PreferencesStore store(dbPath);
  runSync(store.setString(QStringLiteral("text"), QStringLiteral("Grüße")));
  runSync(store.setString(QStringLiteral("empty"), QString()));
  runSync(store.setBool(QStringLiteral("flag"), true));
  // The flag is of another type, "missing" has no row, and "text" stands twice, so a repeated key
  // must be handed over once for each place it has in the list.
  const std::vector<QString> keys{QStringLiteral("flag"), QStringLiteral("text"), QStringLiteral("missing"),
                                  QStringLiteral("empty"), QStringLiteral("text")};
  std::vector<std::pair<std::size_t, std::optional<std::string>>> seen;
  runSync(store.readUtf8s(keys, [&](std::size_t index, std::optional<std::string_view> utf8) {
    // The view is copied into a string because the memory behind it belongs to SQLite and does not
    // outlast the call.
    seen.emplace_back(index, utf8 ? std::optional<std::string>(*utf8) : std::nullopt);
  }));
  // Index 3 is an empty string and not none: a stored empty text is still a value.
  const std::vector<std::pair<std::size_t, std::optional<std::string>>> expected{
      {0, std::nullopt}, {1, "Grüße"}, {2, std::nullopt}, {3, ""}, {4, "Grüße"}};
  EXPECT_EQ(seen, expected);

  std::size_t calls = 0;
  // The receiver throws at index 0, where it is handed none for the flag. The exception must
  // arrive with its own type, not wrapped in a store error.
  EXPECT_THROW(runSync(store.readUtf8s(keys,
                                       [&](std::size_t, std::optional<std::string_view>) {
                                         ++calls;
                                         throw std::runtime_error("cannot use it");
                                       })),
               std::runtime_error);
  EXPECT_EQ(calls, 1u) << "the reading stops at the first failure";

  // Another program writes; a read transaction left open would still see
  // the text as it was.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE preferences SET value = 'neu' WHERE key = 'text'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  std::optional<std::string> text;
  // If the failed read had left its transaction open, this read would share that snapshot and give
  // "Grüße" instead of "neu".
  runSync(store.readUtf8s({QStringLiteral("text")}, [&](std::size_t, std::optional<std::string_view> utf8) {
    if (utf8) text = std::string(*utf8);
  }));
  EXPECT_EQ(text, "neu");
  EXPECT_EQ(runSync(store.getUtf8s({QStringLiteral("text")}))[0]->view(), "neu");
}

// Files of earlier versions keep their rows in the key's b-tree, where a
// small key's look-up can read a large index value on its way; they move
// once into a plain table, every row intact.
TEST_F(PreferencesStoreTest, EarlierLayoutMovesOutOfTheKeyTreeWithEveryRow) {
  const std::string big(3'000'000, 'i');
  {
    // Lets the store create the folder and the database file; removing an unknown key leaves no
    // row behind.
    PreferencesStore created(dbPath);
    runSync(created.remove(QStringLiteral("nothing")));
  }
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &old), SQLITE_OK);
  // Replaces the table with one WITHOUT ROWID, in which SQLite keeps whole rows in the primary
  // key's b-tree. The rows cover both kinds and keys that sort before and after the big one.
  ASSERT_EQ(sqlite3_exec(old,
                         "DROP TABLE preferences;"
                         "CREATE TABLE preferences(key TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL, "
                         "  value TEXT NOT NULL) WITHOUT ROWID;"
                         "INSERT INTO preferences VALUES('a', 'text', 'erste'), ('flag', 'bool', '1'),"
                         "  ('z', 'text', 'letzte');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(old, "INSERT INTO preferences VALUES('files', 'text', ?1)", -1, &insert, nullptr), SQLITE_OK);
  // SQLITE_STATIC makes SQLite use the bytes in place, so `big` must stay unchanged until the
  // statement is finalized.
  sqlite3_bind_text(insert, 1, big.data(), static_cast<int>(big.size()), SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
  // The statement has to go before the connection: sqlite3_close refuses to close while one is
  // left.
  sqlite3_finalize(insert);
  sqlite3_close(old);

  // Returns the CREATE statements of all tables joined into one string, over a connection of its
  // own. The aggregate gives one row even without tables, but its value is then NULL, hence the
  // check of `text`. The string is copied before the finalize, which frees the column's memory.
  auto layout = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(dbPath).constData(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(sql, ';') FROM sqlite_master WHERE type = 'table'", -1, &s,
                                 nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    std::string sql = text ? text : "";
    sqlite3_finalize(s);
    sqlite3_close(db);
    return sql;
  };
  // Proves that the old layout is really in place; otherwise the checks after the move would pass
  // without any move.
  ASSERT_NE(layout().find("WITHOUT ROWID"), std::string::npos);

  {
    PreferencesStore store(dbPath);
    EXPECT_EQ(runSync(store.getString(QStringLiteral("a"))), QStringLiteral("erste"));
    EXPECT_EQ(runSync(store.getString(QStringLiteral("z"))), QStringLiteral("letzte"));
    EXPECT_EQ(runSync(store.getBool(QStringLiteral("flag"))), true);
    EXPECT_EQ(runSync(store.getUtf8s({QStringLiteral("files")}))[0]->view(), big);
    // A write after the move must land in the new table, which the reopened store confirms below.
    runSync(store.setString(QStringLiteral("a"), QStringLiteral("neu")));
  }
  const std::string now = layout();
  EXPECT_EQ(now.find("WITHOUT ROWID"), std::string::npos) << now;
  // No table under the name preferences_moved may be left over from the move.
  EXPECT_EQ(now.find("preferences_moved"), std::string::npos) << now;
  PreferencesStore reopened(dbPath);
  EXPECT_EQ(runSync(reopened.getString(QStringLiteral("a"))), QStringLiteral("neu"));
  EXPECT_EQ(runSync(reopened.getUtf8s({QStringLiteral("files")}))[0]->view(), big);
}

TEST_F(PreferencesStoreTest, FolderAndFilesAreOwnerOnly) {
  PreferencesStore store(dbPath);
  runSync(store.setString(QStringLiteral("k"), QStringLiteral("v")));
  EXPECT_EQ(modeOf(QFileInfo(dbPath).absolutePath()), 0700);
  EXPECT_EQ(modeOf(dbPath), 0600);
  // The write-ahead log holds freshly written values, so it needs the same mode as the database.
  // It is checked while the store is still open, since SQLite normally deletes the log when the
  // last connection closes.
  EXPECT_EQ(modeOf(dbPath + QStringLiteral("-wal")), 0600);
}

TEST_F(PreferencesStoreTest, CorruptFileIsReportedByNameAndLeftAlone) {
  const QByteArray garbage = QByteArray("this is not a database, but the user's own file\n").repeated(200);
  folder.write(QStringLiteral("data/ferrolyn/preferences.sqlite"), garbage);
  // The constructor stands outside the try block: a corrupt file has to show at the first use, not
  // here.
  PreferencesStore store(dbPath);
  // The second round shows that the first failure neither repaired nor replaced the file: the same
  // error comes again, with the path in its message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      runSync(store.setString(QStringLiteral("k"), QStringLiteral("v")));
      FAIL() << "writing into a corrupt store must fail";
    } catch (const PreferencesStoreError& error) {
      EXPECT_NE(std::string(error.what()).find(dbPath.toStdString()), std::string::npos) << error.what();
    }
  }
  // Reading fails as well, instead of passing the corrupt file off as an absent key.
  EXPECT_THROW(runSync(store.getString(QStringLiteral("k"))), PreferencesStoreError);
  EXPECT_EQ(folder.read(QStringLiteral("data/ferrolyn/preferences.sqlite")), garbage);
}

TEST(PreferencesStoreLocationTest, DataDirectorySettingWins) {
  // The variable names the data folder itself, so no "ferrolyn" is appended, and its trailing
  // slash is not doubled. XDG_DATA_HOME is a shared base and gets the subfolder. Both are unset
  // again because the environment belongs to the whole test process.
  qputenv("FERROLYN_DATA_DIR", "/tmp/ferrolyn-test-data/");
  EXPECT_EQ(PreferencesStore::defaultDatabasePath(), QStringLiteral("/tmp/ferrolyn-test-data/preferences.sqlite"));
  qunsetenv("FERROLYN_DATA_DIR");
  qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
  EXPECT_EQ(PreferencesStore::defaultDatabasePath(), QStringLiteral("/tmp/xdg-data/ferrolyn/preferences.sqlite"));
  qunsetenv("XDG_DATA_HOME");
}

}  // namespace
