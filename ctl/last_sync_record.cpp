/*
 * Turns the last run into a small JSON record and back, and keeps it as one string in the
 * preferences store. Saving dumps the record under kLastSyncKey; loading parses that string and
 * hands it to lastSyncFromJson. Text that cannot be used gives no record instead of an error.
 */
#include "last_sync_record.h"

#include "platform/preferences_store.h"

namespace {

// A missing count reads as 0, so it does not cost the whole record.
int count(const Json& record, std::string_view key) { return static_cast<int>(jsonIntMember(record, key, 0)); }

}  // namespace

Json lastSyncToJson(const LastSync& lastSync) {
  // Skipped files, conflicts and updatedFromCloud are not stored; after loading they have their
  // default values.
  return Json{{"localFiles", lastSync.result.localFiles},
              {"uploaded", lastSync.result.uploaded},
              {"downloaded", lastSync.result.downloaded},
              {"cloudFiles", lastSync.result.cloudFiles},
              {"at", lastSync.at.toUtc().toIso8601String().toStdString()}};
}

std::optional<LastSync> lastSyncFromJson(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const std::optional<QString> atText = jsonText(record, "at");
  if (!atText) return std::nullopt;
  const std::optional<DateTime> at = DateTime::parse(*atText);
  if (!at) return std::nullopt;
  LastSync lastSync;
  lastSync.result.localFiles = count(record, "localFiles");
  lastSync.result.uploaded = count(record, "uploaded");
  lastSync.result.downloaded = count(record, "downloaded");
  lastSync.result.cloudFiles = count(record, "cloudFiles");
  lastSync.at = at->toLocal();
  return lastSync;
}

Task<std::optional<LastSync>> loadLastSync(PreferencesStore& store) {
  const std::optional<QString> text = co_await store.getString(QString::fromLatin1(kLastSyncKey));
  if (!text) co_return std::nullopt;
  try {
    // Stored text that is not valid JSON throws here and is treated like a missing record.
    co_return lastSyncFromJson(parseJson(*text));
  } catch (const Json::exception&) {
    co_return std::nullopt;
  }
}

// The record is taken by value, so the coroutine owns it while suspended; the store is a reference
// and must outlive the task.
Task<void> saveLastSync(PreferencesStore& store, LastSync lastSync) {
  const QString text = QString::fromStdString(lastSyncToJson(lastSync).dump());
  co_await store.setString(QString::fromLatin1(kLastSyncKey), text);
}
