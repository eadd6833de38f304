/*
 * Turns the record of the last run into JSON and back, and keeps it as one text in the preferences
 * store. Loading prefers the current key; only when that holds nothing does it take the record
 * from the legacy key, save it under the current one and remove the old. Text that cannot be read
 * counts as no record, so a damaged entry does not fail the caller.
 */
#include "services/last_sync_record.h"

#include "platform/preferences_store.h"

namespace {

int count(const Json& json, std::string_view key) { return static_cast<int>(jsonIntMember(json, key, 0)); }

std::optional<LastSyncRecord> parseStored(const QString& text) {
  try {
    return lastSyncRecordFromJson(parseJson(text));
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Json lastSyncRecordToJson(const LastSyncRecord& record) {
  Json skipped = Json::array();
  for (const FerrolynSkippedFile& file : record.result.skipped) {
    skipped.push_back(Json{{"path", file.path.toStdString()}, {"message", file.message.toStdString()}});
  }
  Json conflicts = Json::array();
  for (const FerrolynConflict& conflict : record.result.conflicts) {
    conflicts.push_back(Json{{"path", conflict.path.toStdString()}, {"copy", conflict.copy.toStdString()}});
  }
  // A missing time or error is written as null, and the explicit Json on both sides gives each
  // conditional one type. The time goes out in UTC and lastSyncRecordFromJson turns it back to
  // local time.
  return Json{{"at", record.at ? Json(record.at->toUtc().toIso8601String().toStdString()) : Json(nullptr)},
              {"localFiles", record.result.localFiles},
              {"uploaded", record.result.uploaded},
              {"downloaded", record.result.downloaded},
              {"cloudFiles", record.result.cloudFiles},
              {"skipped", skipped},
              {"updatedFromCloud", record.result.updatedFromCloud},
              {"conflicts", conflicts},
              {"errorMessage", record.errorMessage ? Json(record.errorMessage->toStdString()) : Json(nullptr)}};
}

std::optional<LastSyncRecord> lastSyncRecordFromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  LastSyncRecord record;
  if (const std::optional<QString> atText = jsonText(json, "at")) {
    if (const std::optional<DateTime> at = DateTime::parse(*atText)) record.at = at->toLocal();
  }
  // An error of blanks only counts as none, but any other is kept untrimmed.
  if (const std::optional<QString> error = jsonText(json, "errorMessage"); error && !error->trimmed().isEmpty()) {
    record.errorMessage = error;
  }
  // Counts alone do not make a record: {"uploaded": 3} yields none.
  if (!record.at && !record.errorMessage) return std::nullopt;
  record.result.localFiles = count(json, "localFiles");
  record.result.uploaded = count(json, "uploaded");
  record.result.downloaded = count(json, "downloaded");
  record.result.cloudFiles = count(json, "cloudFiles");
  const auto skipped = json.find("skipped");
  if (skipped != json.end() && skipped->is_array()) {
    for (const Json& file : *skipped) {
      const std::optional<QString> path = jsonText(file, "path");
      const std::optional<QString> message = jsonText(file, "message");
      // An element lacking either text is passed over, and the rest of the list is still read.
      if (path && message) record.result.skipped.append(FerrolynSkippedFile{*path, *message});
    }
  }
  record.result.updatedFromCloud = count(json, "updatedFromCloud");
  const auto conflicts = json.find("conflicts");
  if (conflicts != json.end() && conflicts->is_array()) {
    for (const Json& conflict : *conflicts) {
      const std::optional<QString> path = jsonText(conflict, "path");
      const std::optional<QString> copy = jsonText(conflict, "copy");
      if (path && copy) record.result.conflicts.append(FerrolynConflict{*path, *copy});
    }
  }
  return record;
}

Task<std::optional<LastSyncRecord>> loadLastSyncRecord(PreferencesStore& store) {
  const QString key = QString::fromLatin1(kLastSyncRecordKey);
  // Any text under the current key settles the matter: if it cannot be parsed the result is none,
  // and the legacy key is not asked.
  if (const std::optional<QString> text = co_await store.getString(key)) co_return parseStored(*text);
  const QString legacyKey = QString::fromLatin1(kLegacyCtlLastSyncKey);
  const std::optional<QString> legacy = co_await store.getString(legacyKey);
  if (!legacy) co_return std::nullopt;
  const std::optional<LastSyncRecord> record = parseStored(*legacy);
  // Saved before the old key is removed, so a save that throws leaves the legacy record in place
  // for the next load. A legacy text that cannot be parsed is removed without being saved.
  if (record) co_await saveLastSyncRecord(store, *record);
  co_await store.remove(legacyKey);
  co_return record;
}

// The record is taken by value so that it lives in the coroutine's frame; the store is a reference
// and must outlive the task.
Task<void> saveLastSyncRecord(PreferencesStore& store, LastSyncRecord record) {
  const QString text = QString::fromStdString(lastSyncRecordToJson(record).dump());
  co_await store.setString(QString::fromLatin1(kLastSyncRecordKey), text);
}
