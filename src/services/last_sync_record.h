#pragma once

#include <QString>

#include <optional>

#include "core/date_time.h"
#include "core/json.h"
#include "core/task.h"
#include "models/ferrolyn_sync_result.h"

class PreferencesStore;

// The last run as the desktop app and the command line both remember it
// across restarts: the counts and time of the last complete run and the
// error the last run ended with.
struct LastSyncRecord {
  FerrolynSyncResult result;
  std::optional<DateTime> at;
  std::optional<QString> errorMessage;

  bool operator==(const LastSyncRecord&) const = default;
};

inline constexpr const char* kLastSyncRecordKey = "ferrolyn_last_sync_v1";
// Written by earlier command lines only; read once when the record above is
// missing.
inline constexpr const char* kLegacyCtlLastSyncKey = "ferrolyn_ctl_last_sync_v1";

// {"at", "localFiles", "uploaded", "downloaded", "cloudFiles", "skipped",
// "updatedFromCloud", "conflicts", "errorMessage"}, the time in UTC. Reading is lenient; a record with
// neither a readable time nor an error is none.
Json lastSyncRecordToJson(const LastSyncRecord& record);
std::optional<LastSyncRecord> lastSyncRecordFromJson(const Json& json);

// The stored record; takes over the command line's earlier one when there
// is none yet.
Task<std::optional<LastSyncRecord>> loadLastSyncRecord(PreferencesStore& store);
Task<void> saveLastSyncRecord(PreferencesStore& store, LastSyncRecord record);
