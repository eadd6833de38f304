#pragma once

#include <optional>

#include "core/json.h"
#include "core/task.h"
#include "snapshot.h"

class PreferencesStore;

// The sync service keeps its last run in memory only; this program ends
// after each command, so it keeps the last run it saw in the preferences
// store for a later `status`.
inline constexpr const char* kLastSyncKey = "ferrolyn_ctl_last_sync_v1";

// {"localFiles", "uploaded", "downloaded", "cloudFiles", "at"}, the time in
// UTC. Reading is lenient; a record without a readable time is none.
Json lastSyncToJson(const LastSync& lastSync);
std::optional<LastSync> lastSyncFromJson(const Json& record);

Task<std::optional<LastSync>> loadLastSync(PreferencesStore& store);
Task<void> saveLastSync(PreferencesStore& store, LastSync lastSync);
