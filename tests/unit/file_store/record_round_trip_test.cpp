// Records and state values of every unusual form come back from the
// preferences exactly as they were stored: load, save and load again give
// the same JSON text, key for key, whatever the in-memory form of a record
// made of them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/spawn.h"
#include "services/ferrolyn_file_store.h"
#include "support/temp_folder.h"

namespace {

// The test writes and reads back under these same names. A name that the store doesn't use would
// keep its text untouched, and the comparison would then pass without testing anything.
const QString kFilesKey = QStringLiteral("ferrolyn_desktop_files_v1");
const QString kStateKey = QStringLiteral("ferrolyn_desktop_local_state_v1");
const QString kHashKey = QStringLiteral("ferrolyn_desktop_local_hash_state_v1");

// An aggregate with defaults at the end, so a case lists only the parts in which it is odd. The
// changes go into the record, the two strings into the state maps beside it.
struct OddRecord {
  const char* what;
  // Members that differ from a plain record of "Docs/a.txt".
  Json changes;
  // The default agrees with the plain record: 5 is its sizeBytes, and 1700000000000 ms is 22:13:20
  // UTC on 2023-11-14, which is its modifiedAt on a clock one hour ahead of UTC.
  std::string signature = "5:1700000000000";
  std::string digest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OddRecord. A failing case is then reported by its label and not as a dump of bytes.
void PrintTo(const OddRecord& c, std::ostream* os) { *os << c.what; }

// Takes the id from the class under test, so these cases don't pin how an id is computed, only
// that it survives the round trip.
std::string stableId(const std::string& path) {
  return FerrolynFile::stableIdOf(QString::fromStdString(path)).toStdString();
}

// A record as a run writes it, with the case's changes; id and name follow
// a changed path unless the case sets them.
Json storedRecord(const OddRecord& c) {
  // A changed path has to be known before the other fields are filled in, because id, name and
  // localPath are derived from it.
  const std::string path = c.changes.contains("relativePath") ? c.changes["relativePath"].get<std::string>() : "Docs/a.txt";
  Json record = Json::object();
  record["id"] = stableId(path);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "a.txt" is its own name. For
  // "Docs/" the position is the end of the text and the name is empty.
  record["name"] = path.substr(path.rfind('/') + 1);
  record["relativePath"] = path;
  record["localPath"] = "/home/anna/Ferrolyn/" + path;
  record["sizeBytes"] = 5;
  record["modifiedAt"] = "2023-11-14T23:13:20.000";
  record["mimeType"] = "text/plain";
  record["cloudFileId"] = "0123456789abcdef0123456789abcdef";
  record["cloudSizeBytes"] = 5;
  record["cloudUpdatedAt"] = "2023-11-14T22:13:21.500Z";
  record["isOnlineOnly"] = false;
  // Runs last so that a case wins over the derived values. The keys used by the cases are all set
  // above, so this replaces values and adds no key; a nullptr stores a JSON null and doesn't
  // remove the key.
  for (const auto& [key, value] : c.changes.items()) record[key] = value;
  return record;
}

class RecordRoundTripTest : public ::testing::TestWithParam<OddRecord> {
 protected:
  // What the three keys hold after a store loaded them and saved them.
  std::vector<std::string> loadedAndSaved() {
    // Each call opens the same database file with new objects, so a second call sees only what the
    // first one wrote to the preferences, not what its store held in memory.
    auto preferences = std::make_shared<PreferencesStore>(folder.file(QStringLiteral("prefs.sqlite")));
    FerrolynFileStore store(preferences);
    // The load has to finish before the save starts, since the save is meant to write what was
    // loaded.
    runSync(store.load());
    runSync(store.save());
    std::vector<std::string> texts;
    for (const QString& key : {kFilesKey, kStateKey, kHashKey}) {
      // A missing key turns into an empty text. That can't pass for a stored value, because even
      // an empty JSON array or object has two characters.
      texts.push_back(runSync(preferences->getString(key)).value_or(QString()).toStdString());
    }
    return texts;
  }

  TempFolder folder;
};

// Each case is checked in three ways: through the store and its preferences, through the record's
// JSON and plain fields, and through a change of the cloud side alone.
TEST_P(RecordRoundTripTest, LoadSaveLoadGivesTheStoredTextBack) {
  const OddRecord& c = GetParam();
  const Json record = storedRecord(c);
  const std::string path = record["relativePath"].get<std::string>();
  // A second record of the same root, and a state key without a record.
  Json plain = storedRecord({"plain", Json{{"relativePath", "Docs/z.txt"}}});
  // The order in the array is part of the compared text. The odd record comes first even where its
  // path sorts after "Docs/z.txt", as "a.txt" does, so a store that sorted its records would fail
  // here.
  const Json files = Json::array({record, plain});
  // The state maps are written in key order (nlohmann::json sorts its keys).
  const nlohmann::json state = {{path, c.signature}, {"Docs/z.txt", "1:2"}, {"gone.txt", c.signature}};
  // The two maps hold different keys on purpose: "Docs/z.txt" has a signature but no digest, and
  // "gone.txt" has both but no record. Neither gap may be filled or cleaned up by load and save.
  const nlohmann::json hashes = {{path, c.digest}, {"gone.txt", c.digest}};
  // Same order as the key list in loadedAndSaved, since the two vectors are compared element by
  // element.
  const std::vector<std::string> stored = {files.dump(), state.dump(), hashes.dump()};
  {
    // The inner block destroys this PreferencesStore before loadedAndSaved opens the same file
    // with its own.
    PreferencesStore preferences(folder.file(QStringLiteral("prefs.sqlite")));
    runSync(preferences.setString(kFilesKey, QString::fromStdString(stored[0])));
    runSync(preferences.setString(kStateKey, QString::fromStdString(stored[1])));
    runSync(preferences.setString(kHashKey, QString::fromStdString(stored[2])));
  }
  // The first round starts from text written by the test, the second from text written by the
  // store itself.
  EXPECT_EQ(loadedAndSaved(), stored);
  EXPECT_EQ(loadedAndSaved(), stored) << "a second round";

  // The record itself keeps every field as read, in whatever form it holds them.
  const FerrolynFile file = FerrolynFile::fromJson(record);
  // Comparing the dumped texts also catches a changed key order or a number written in another
  // form, which a comparison of values could let through.
  EXPECT_EQ(file.toJson().dump(), record.dump());
  // A record built from its own plain fields must give those fields again, whatever shorter form
  // it may have chosen for them.
  EXPECT_EQ(FerrolynFile(file.fields()).fields(), file.fields());

  // Changing only the cloud side keeps the local side as it was, and the
  // result equals the record made from the changed fields.
  const auto withCloud = [&](const std::optional<QString>& id, std::int64_t size, const std::optional<DateTime>& at) {
    // The reference for withCloudCopy: it sets the four cloud fields one by one through copyWith.
    // It clears isOnlineOnly as well, so withCloudCopy has to do the same, which shows in the case
    // that starts as online only.
    return file.copyWith([&](FerrolynFile::Fields& f) {
      f.cloudFileId = id;
      f.cloudSizeBytes = size;
      f.cloudUpdatedAt = at;
      f.isOnlineOnly = false;
    });
  };
  const std::optional<DateTime> later = DateTime::fromMilliseconds(1'800'000'000'000, true);
  // Covers no id, an id that isn't hexadecimal, a short hexadecimal one with leading zeros, and
  // the record's own id, so a change between different forms of id is tried in both directions.
  for (const std::optional<QString>& id : {std::optional<QString>(), std::optional<QString>(QStringLiteral("c-2")),
                                           std::optional<QString>(QStringLiteral("00ff")), file.cloudFileId()}) {
    const FerrolynFile changed = file.withCloudCopy(id, 7, later);
    EXPECT_EQ(changed, withCloud(id, 7, later)) << id.value_or(QStringLiteral("(none)")).toStdString();
    EXPECT_EQ(changed.fields(), withCloud(id, 7, later).fields());
  }
  // Handing back the record's own cloud values may change nothing but isOnlineOnly.
  EXPECT_EQ(file.withCloudCopy(file.cloudFileId(), file.cloudSizeBytes(), file.cloudUpdatedAt()),
            withCloud(file.cloudFileId(), file.cloudSizeBytes(), file.cloudUpdatedAt()));
}

// Must equal the default path in storedRecord; otherwise the cases on the id would no longer be
// about that record's own path.
const std::string kPath = "Docs/a.txt";

// Many cases look like a number, a UUID or a digest but would come back changed if they were
// stored as one. "05:1" read as two numbers would be written as "5:1", and capital hex digits
// packed into bytes would return in lower case. "9223372036854775808:1" starts one above the
// largest signed 64-bit value, so it can't be held as such a number at all.
INSTANTIATE_TEST_SUITE_P(
    OddForms, RecordRoundTripTest,
    ::testing::Values(
        OddRecord{"plain", Json::object()},
        OddRecord{"empty id", Json{{"id", ""}}},
        OddRecord{"id in capitals", Json{{"id", QString::fromStdString(stableId(kPath)).toUpper().toStdString()}}},
        OddRecord{"id of another path", Json{{"id", stableId("Docs/b.txt")}}},
        OddRecord{"id of the path with a newline", Json{{"id", stableId(kPath) + "\n"}}},
        OddRecord{"name other than the last segment", Json{{"name", "b.txt"}}},
        OddRecord{"empty name", Json{{"name", ""}}},
        OddRecord{"name with the folder", Json{{"name", kPath}}},
        OddRecord{"path ending in a slash", Json{{"relativePath", "Docs/"}, {"name", ""}}},
        OddRecord{"empty path", Json{{"relativePath", ""}, {"name", ""}, {"localPath", ""}}},
        OddRecord{"path without folder", Json{{"relativePath", "a.txt"}}},
        OddRecord{"empty local path", Json{{"localPath", ""}}},
        OddRecord{"local path equal to the cloud path", Json{{"localPath", kPath}}},
        OddRecord{"local path shorter than its tail", Json{{"localPath", "a.txt"}}},
        OddRecord{"local path unlike the cloud path", Json{{"localPath", "/mnt/x/Notiz.md"}}},
        OddRecord{"local path in another root", Json{{"localPath", "/media/usb/Docs/a.txt"}}},
        OddRecord{"non-BMP names",
                  Json{{"relativePath", "Fotos 🌍/𝄞 Noten/🎵.txt"}, {"localPath", "/home/anna/🌍/𝄞 Noten/🎵.txt"}}},
        OddRecord{"names from bytes that are not UTF-8",
                  Json{{"relativePath", "Docs/b\xef\xbf\xbd\xef\xbf\xbd.txt"}, {"localPath", "/x/b\\xFF\\xFE.txt"}}},
        OddRecord{"control characters and quotes",
                  Json{{"relativePath", std::string("Docs/\"q\" \\ \t\x01 ") + '\0' + "nul"}}},
        OddRecord{"255-byte name", Json{{"relativePath", "Docs/" + std::string(255, 'x')}}},
        OddRecord{"no mime type", Json{{"mimeType", nullptr}}},
        OddRecord{"empty mime type", Json{{"mimeType", ""}}},
        OddRecord{"no cloud id", Json{{"cloudFileId", nullptr}}},
        OddRecord{"empty cloud id", Json{{"cloudFileId", ""}}},
        OddRecord{"UUID cloud id", Json{{"cloudFileId", "123e4567-e89b-12d3-a456-426614174000"}}},
        OddRecord{"UUID of zeros", Json{{"cloudFileId", "00000000-0000-0000-0000-000000000000"}}},
        OddRecord{"UUID in capitals", Json{{"cloudFileId", "123E4567-E89B-12D3-A456-426614174000"}}},
        OddRecord{"UUID in braces", Json{{"cloudFileId", "{123e4567-e89b-12d3-a456-426614174000}"}}},
        OddRecord{"hyphens out of place", Json{{"cloudFileId", "123e4567e-89b-12d3-a456-426614174000"}}},
        OddRecord{"24 hex digits", Json{{"cloudFileId", "0123456789abcdef01234567"}}},
        OddRecord{"34 hex digits", Json{{"cloudFileId", "0123456789abcdef0123456789abcdef01"}}},
        OddRecord{"odd count of hex digits", Json{{"cloudFileId", "abc"}}},
        OddRecord{"cloud id with blanks", Json{{"cloudFileId", " c-1 "}}},
        OddRecord{"leading zero bytes", Json{{"cloudFileId", "0000"}}},
        OddRecord{"no cloud time, online only", Json{{"cloudUpdatedAt", nullptr}, {"isOnlineOnly", true}}},
        OddRecord{"times with microseconds and zones",
                  Json{{"modifiedAt", "1969-12-31T23:59:59.999999Z"}, {"cloudUpdatedAt", "-000001-01-01T00:00:00.000"}}},
        OddRecord{"sizes at the edges", Json{{"sizeBytes", INT64_MIN}, {"cloudSizeBytes", INT64_MAX}}},
        OddRecord{"negative time in the signature", Json::object(), "10:-300"},
        OddRecord{"signature at the edges", Json::object(), "9223372036854775807:-9223372036854775808"},
        OddRecord{"signature too large", Json::object(), "9223372036854775808:1"},
        OddRecord{"signature with leading zeros", Json::object(), "05:1"},
        OddRecord{"signature of minus zero", Json::object(), "-0:1"},
        OddRecord{"signature with a plus", Json::object(), "+5:1"},
        OddRecord{"three parts", Json::object(), "1:2:3"},
        OddRecord{"signature with blanks", Json::object(), " 1:2"},
        OddRecord{"no size", Json::object(), ":2"},
        OddRecord{"empty state values", Json::object(), "", ""},
        OddRecord{"state values read from null", Json::object(), "null", "null"},
        OddRecord{"digest in capitals", Json::object(), "1:2", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        OddRecord{"digest one short", Json::object(), "1:2", "da39a3ee5e6b4b0d3255bfef95601890afd8070"},
        OddRecord{"digest of 40 non-hex", Json::object(), "1:2", "zz39a3ee5e6b4b0d3255bfef95601890afd80709"},
        OddRecord{"40 decimal digits", Json::object(), "1:2", "1234567890123456789012345678901234567890"},
        OddRecord{"non-BMP state value", Json::object(), "1:2🌍", "🌍"}));

}  // namespace
