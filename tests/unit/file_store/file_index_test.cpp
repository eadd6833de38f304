/*
 * Exercises the index of FerrolynFile records in FerrolynFileStore: inserting, removing, loading
 * and saving through a PreferencesStore on an SQLite file. The index and two state maps keyed by
 * path sit under three separate preference keys; load reads them once and save writes them, and in
 * between the tests change the list with _upsert and _removeFiles. A put leaves the list sorted by
 * path, but a loaded list keeps its stored order until then. The last test compares long random
 * runs with a simple reference index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "core/spawn.h"
#include "services/ferrolyn_file_store.h"
#include "support/ferrolyn_file_printer.h"
#include "support/temp_folder.h"

namespace {

// The tests write these keys directly, so the names must match the ones the store reads; otherwise
// load would find nothing.
const QString kFilesKey = QStringLiteral("ferrolyn_desktop_files_v1");
const QString kStateKey = QStringLiteral("ferrolyn_desktop_local_state_v1");
const QString kHashKey = QStringLiteral("ferrolyn_desktop_local_hash_state_v1");

// Only path and id vary; the same path with another id shows which of two records survived.
FerrolynFile record(const QString& path, const QString& id = QStringLiteral("id")) {
  FerrolynFile::Fields f;
  f.id = id;
  f.name = path.section(u'/', -1);
  f.relativePath = path;
  f.localPath = QStringLiteral("/sync/") + path;
  f.sizeBytes = 1;
  f.modifiedAt = DateTime::fromMilliseconds(1700000000000, true);
  return FerrolynFile(std::move(f));
}

QStringList pathsOf(const QList<FerrolynFile>& files) {
  QStringList paths;
  for (const FerrolynFile& f : files) paths.append(f.relativePath() + u'#' + f.id());
  return paths;
}

std::string text(const QStringList& list) { return list.join(u", ").toStdString(); }

class FileIndexTest : public ::testing::Test {
 protected:
  // Each call opens another PreferencesStore on the same file, so a second store sees what was
  // saved rather than what the first one holds in memory.
  std::shared_ptr<PreferencesStore> newPreferences() {
    return std::make_shared<PreferencesStore>(folder.file(QStringLiteral("prefs.sqlite")));
  }
  void put(const QString& key, const QString& value) { runSync(preferences->setString(key, value)); }
  std::optional<QString> stored(const QString& key) { return runSync(preferences->getString(key)); }
  QString storedFilesArray(const QList<FerrolynFile>& files) {
    Json array = Json::array();
    for (const FerrolynFile& f : files) array.push_back(f.toJson());
    return QString::fromStdString(array.dump());
  }

  // The declaration order matters: newPreferences() uses folder, store takes preferences, and
  // members are built from top to bottom. They are destroyed the other way round, so the folder
  // outlives the two members that depend on it.
  TempFolder folder;
  std::shared_ptr<PreferencesStore> preferences = newPreferences();
  FerrolynFileStore store{preferences};
};

TEST_F(FileIndexTest, SavedIndexAndStateLoadIntoAFreshStore) {
  put(kStateKey, QStringLiteral(R"({"Docs/b.txt":"3:1000","Docs/a.txt":"1:-300"})"));
  put(kHashKey, QStringLiteral(R"({"Docs/a.txt":"da39a3ee5e6b4b0d3255bfef95601890afd80709"})"));
  runSync(store.load());
  store._upsert(record(QStringLiteral("Docs/b.txt"), QStringLiteral("b")));
  store._upsert(record(QStringLiteral("Docs/a.txt"), QStringLiteral("a")));
  runSync(store.save());

  FerrolynFileStore reloaded(newPreferences());
  runSync(reloaded.load());
  EXPECT_TRUE(reloaded.loaded());
  EXPECT_EQ(reloaded.files(), store.files());
  EXPECT_EQ(text(pathsOf(reloaded.files())), "Docs/a.txt#a, Docs/b.txt#b");
  EXPECT_EQ(reloaded.localState(), store.localState());
  EXPECT_EQ(reloaded.localState().value(QStringLiteral("Docs/a.txt")), QStringLiteral("1:-300"));
  EXPECT_EQ(reloaded.localHashState(), store.localHashState());
  EXPECT_EQ(stored(kFilesKey), storedFilesArray(store.files()));
}

TEST_F(FileIndexTest, StateValuesOfOtherKindsLoadAsTheirTextForm) {
  put(kStateKey, QStringLiteral(R"({"a":12,"b":null,"c":"1:2","d":true,"e":[1]})"));
  runSync(store.load());
  // Values that are not strings are kept as their JSON text, so null loads as "null" and [1] as
  // "[1]", and no path is lost.
  const IndexStateMap expected{{"a", "12"}, {"b", "null"}, {"c", "1:2"}, {"d", "true"}, {"e", "[1]"}};
  EXPECT_EQ(store.localState(), expected);
}

TEST_F(FileIndexTest, LoadedListKeepsStoredOrderAndDuplicatesUntilTheFirstPut) {
  put(kFilesKey, storedFilesArray({record("b", "1"), record("a", "2"), record("b", "3"), record("a", "4")}));
  runSync(store.load());
  EXPECT_EQ(text(pathsOf(store.files())), "b#1, a#2, b#3, a#4");
  // The first "b" in the list is replaced, giving b#5, a#2, b#3, a#4, and the stable sort then
  // yields a#2, a#4, b#5, b#3. Duplicates beyond the first are neither updated nor removed.
  store._upsert(record(QStringLiteral("b"), QStringLiteral("5")));
  EXPECT_EQ(text(pathsOf(store.files())), "a#2, a#4, b#5, b#3");
}

TEST_F(FileIndexTest, PutReplacesInPlaceAndKeepsCaseDistinctPathsApart) {
  for (const char* path : {"b.txt", "a.txt", "B.txt", "c/d.txt"}) store._upsert(record(QString::fromUtf8(path)));
  store._upsert(record(QStringLiteral("a.txt"), QStringLiteral("new")));
  // Uppercase sorts before lowercase, and the second a.txt changes the record without adding one.
  EXPECT_EQ(text(pathsOf(store.files())), "B.txt#id, a.txt#new, b.txt#id, c/d.txt#id");
  store._upsert(record(QStringLiteral(" a.txt"), QStringLiteral("blank")));
  EXPECT_EQ(text(pathsOf(store.files())), " a.txt#blank, B.txt#id, a.txt#new, b.txt#id, c/d.txt#id");
}

// Compared by code unit, the emoji's first surrogate D83D is below FF5E, so it comes before the
// full-width character; by code point 1F600 would come after FF5E.
TEST_F(FileIndexTest, SortsByUtf16CodeUnitsNotByCodePoints) {
  const QString fullwidth = QStringLiteral("\uFF5E.txt");                   // U+FF5E
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80.txt");          // U+1F600, surrogates D83D DE00
  store._upsert(record(fullwidth));
  store._upsert(record(emoji));
  store._upsert(record(QStringLiteral("z.txt")));
  ASSERT_EQ(store.files().size(), 3);
  EXPECT_EQ(store.files()[0].relativePath(), QStringLiteral("z.txt"));
  EXPECT_EQ(store.files()[1].relativePath(), emoji);
  EXPECT_EQ(store.files()[2].relativePath(), fullwidth);
}

TEST_F(FileIndexTest, PruneDropsTheGivenPathsFromIndexAndBothStates) {
  put(kStateKey, QStringLiteral(R"({"a":"1:1","gone":"1:1","c":"1:1"})"));
  put(kHashKey, QStringLiteral(R"({"gone":"h","a":"h"})"));
  runSync(store.load());
  for (const char* path : {"c", "gone", "a", "b"}) store._upsert(record(QString::fromUtf8(path)));
  // "b" has no entry in the states and "not indexed" is nowhere; both must pass without effect on
  // the rest.
  store._removeFiles({QStringLiteral("gone"), QStringLiteral("b"), QStringLiteral("not indexed")});
  EXPECT_EQ(text(pathsOf(store.files())), "a#id, c#id");
  EXPECT_EQ(store.localState().keys(), QStringList({"a", "c"}));
  EXPECT_EQ(store.localHashState().keys(), QStringList({"a"}));

  store._removeFiles({QStringLiteral("a"), QStringLiteral("c")});
  EXPECT_TRUE(store.files().isEmpty());
  EXPECT_TRUE(store.localState().isEmpty());
  EXPECT_TRUE(store.localHashState().isEmpty());
}

TEST_F(FileIndexTest, PruneOfAnUnsortedLoadedListKeepsItsOrder) {
  put(kFilesKey, storedFilesArray({record("c"), record("x"), record("a"), record("c", "dup")}));
  runSync(store.load());
  // Removing does not sort: c, x, a, c only loses its x, and the duplicate c stays.
  store._removeFiles({QStringLiteral("x")});
  EXPECT_EQ(text(pathsOf(store.files())), "c#id, a#id, c#dup");
}

TEST_F(FileIndexTest, LoadNotifiesOnceAndLaterCallsReadNothing) {
  int notifications = 0;
  QObject::connect(&store, &FerrolynFileStore::changed, [&] { ++notifications; });
  put(kFilesKey, storedFilesArray({record("first")}));
  runSync(store.load());
  // Changes the stored data behind the store's back; the second load must neither pick it up nor
  // notify again.
  put(kFilesKey, storedFilesArray({record("second")}));
  put(kStateKey, QStringLiteral(R"({"second":"1:1"})"));
  runSync(store.load());
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(text(pathsOf(store.files())), "first#id");
  EXPECT_TRUE(store.localState().isEmpty());
}

TEST_F(FileIndexTest, SaveSendsNoNotification) {
  int notifications = 0;
  QObject::connect(&store, &FerrolynFileStore::changed, [&] { ++notifications; });
  store._upsert(record(QStringLiteral("a")));
  runSync(store.save());
  EXPECT_EQ(notifications, 0);
  EXPECT_EQ(stored(kStateKey), QStringLiteral("{}"));
  EXPECT_EQ(stored(kHashKey), QStringLiteral("{}"));
}

struct BadStoredCase {
  const char* name;
  const char* files;  // nullptr: key absent
  const char* state;
  const char* hash;
  const char* expectedFiles;  // paths after loading into an index that held "old"
  const char* expectedState;  // keys
  const char* expectedHash;
};

void PrintTo(const BadStoredCase& c, std::ostream* os) { *os << c.name; }

class FileIndexBadStoredTest : public FileIndexTest, public ::testing::WithParamInterface<BadStoredCase> {};

// The index already holds "old" before the first load, so that a key left
// unchanged and a key emptied look different.
TEST_P(FileIndexBadStoredTest, EachKeyFailsOnItsOwnAndNothingIsWrittenBack) {
  const BadStoredCase& c = GetParam();
  // A null pointer leaves the key absent, which is a different case from storing an empty text.
  const auto putIfGiven = [&](const QString& key, const char* value) {
    if (value) put(key, QString::fromUtf8(value));
  };
  putIfGiven(kFilesKey, c.files);
  putIfGiven(kStateKey, c.state);
  putIfGiven(kHashKey, c.hash);
  store._upsert(record(QStringLiteral("old")));
  // Taken after the puts and before load, so the comparison at the end shows that loading did not
  // rewrite damaged values.
  const auto before = std::make_tuple(stored(kFilesKey), stored(kStateKey), stored(kHashKey));

  runSync(store.load());

  QStringList files;
  for (const FerrolynFile& f : store.files()) files.append(f.relativePath());
  EXPECT_TRUE(store.loaded());
  EXPECT_EQ(files.join(u',').toStdString(), c.expectedFiles);
  EXPECT_EQ(store.localState().keys().join(u',').toStdString(), c.expectedState);
  EXPECT_EQ(store.localHashState().keys().join(u',').toStdString(), c.expectedHash);
  EXPECT_EQ(std::make_tuple(stored(kFilesKey), stored(kStateKey), stored(kHashKey)), before);
}

// Text that does not parse empties its own part, whereas absent, empty, null or wrongly typed
// values leave "old" in the list. An array is read element by element: in the last row the two
// objects give n.txt and the default name Datei, and the other elements are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileIndexBadStoredTest,
    ::testing::Values(
        BadStoredCase{"absent", nullptr, nullptr, nullptr, "old", "", ""},
        BadStoredCase{"emptyText", "", "", "", "old", "", ""},
        BadStoredCase{"notJson", "[{", "{oops", "not json", "", "", ""},
        BadStoredCase{"notJsonFilesOnly", "garbage", R"({"s":"1:1"})", R"({"h":"x"})", "", "s", "h"},
        BadStoredCase{"notJsonStateOnly", R"([{"relativePath":"n"}])", "}{", R"({"h":"x"})", "n", "", "h"},
        BadStoredCase{"wrongKind", R"({"relativePath":"n"})", R"(["s"])", "42", "old", "", ""},
        BadStoredCase{"wrongKindStateOnly", "[]", R"(["s"])", R"({"h":"x"})", "", "", "h"},
        BadStoredCase{"nullEverywhere", "null", "null", "null", "old", "", ""},
        BadStoredCase{"nonObjectElementsSkipped", R"([1,"x",null,{"name":"n.txt"},[],{}])", "{}", "{}",
                      "n.txt,Datei", "", ""}));

TEST_F(FileIndexTest, FailingPreferencesStoreLeavesTheStoreUnloadedAndSilent) {
  // A file of plain text is not an SQLite database, so the error is expected when the preferences
  // are read, not when the store is constructed.
  folder.write(QStringLiteral("broken.sqlite"), QByteArray("not a database at all\n").repeated(300));
  FerrolynFileStore broken(std::make_shared<PreferencesStore>(folder.file(QStringLiteral("broken.sqlite"))));
  int notifications = 0;
  QObject::connect(&broken, &FerrolynFileStore::changed, [&] { ++notifications; });
  EXPECT_THROW(runSync(broken.load()), PreferencesStoreError);
  EXPECT_FALSE(broken.loaded());
  EXPECT_EQ(notifications, 0);
  broken._upsert(record(QStringLiteral("a")));
  EXPECT_THROW(runSync(broken.save()), PreferencesStoreError);
}

// The reference: find the first equal path, replace it or append, then a
// full stable sort, exactly as the index is defined.
struct NaiveIndex {
  QList<FerrolynFile> files;
  // Only the first equal path is replaced, and the sort must be stable, because loaded duplicates
  // have equal paths and their order is part of the expected result.
  void upsert(const FerrolynFile& file) {
    auto same = std::find_if(files.begin(), files.end(),
                             [&](const FerrolynFile& f) { return f.relativePath() == file.relativePath(); });
    if (same != files.end()) *same = file;
    else files.append(file);
    std::stable_sort(files.begin(), files.end(),
                     [](const FerrolynFile& a, const FerrolynFile& b) { return a.relativePath() < b.relativePath(); });
  }
  void prune(const QSet<QString>& gone) {
    files.removeIf([&](const FerrolynFile& f) { return gone.contains(f.relativePath()); });
  }
};

TEST_F(FileIndexTest, PutsGiveExactlyTheResultOfFindReplaceAppendAndFullSort) {
  // Few short symbols make equal paths frequent: one to three of 8 symbols give 8 + 64 + 512 = 584
  // paths. They include upper and lower case, a blank, a slash and the pair whose order depends on
  // UTF-16.
  const QStringList alphabet = {"a", "A", "b", "ä", "\uFF5E", QString::fromUtf8("\xF0\x9F\x98\x80"), "/", " "};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // The seed fixes the whole run, so the seed and step in a failure message are enough to repeat
    // it.
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto randomPath = [&] {
      QString path;
      for (int i = 0, n = 1 + pick(3); i < n; ++i) path += alphabet[pick(alphabet.size())];
      return path;
    };
    int serial = 0;
    // A new id for each record tells a replaced record from a kept one with the same path.
    const auto fresh = [&] { return record(randomPath(), QString::number(++serial)); };

    TempFolder own;
    auto prefs = std::make_shared<PreferencesStore>(own.file(QStringLiteral("p.sqlite")));
    FerrolynFileStore tested(prefs);
    NaiveIndex naive;
    for (int i = 0, n = pick(15); i < n; ++i) {  // puts before the first load
      const FerrolynFile f = fresh();
      tested._upsert(f);
      naive.upsert(f);
    }
    // Every fourth seed stores no list, so load must keep the earlier puts; for the others the
    // stored list takes their place.
    if (seed % 4 != 0) {  // an unsorted stored list with duplicates
      QList<FerrolynFile> loaded;
      for (int i = 0, n = pick(60); i < n; ++i) loaded.append(fresh());
      Json array = Json::array();
      for (const FerrolynFile& f : loaded) array.push_back(f.toJson());
      runSync(prefs->setString(kFilesKey, QString::fromStdString(array.dump())));
      naive.files = loaded;
    }
    runSync(tested.load());
    ASSERT_EQ(tested.files(), naive.files) << "seed " << seed;

    for (int step = 0; step < 400; ++step) {
      const int action = pick(100);
      // On average 88 of 100 steps are puts, 9 compare and 3 remove up to 30 paths. Comparing
      // rarely lets many puts gather between two reads of files().
      if (action < 88) {
        const FerrolynFile f = fresh();
        tested._upsert(f);
        naive.upsert(f);
      } else if (action < 97) {
        ASSERT_EQ(tested.files(), naive.files) << "seed " << seed << " step " << step;
      } else {
        QSet<QString> gone;
        for (int i = 0; i < 30; ++i) gone.insert(randomPath());
        tested._removeFiles(gone);
        naive.prune(gone);
      }
    }
    ASSERT_EQ(tested.files(), naive.files) << "seed " << seed;
  }
}

}  // namespace
