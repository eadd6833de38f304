#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "core/date_time.h"
#include "core/json.h"
#include "models/ferrolyn_activity.h"
#include "models/ferrolyn_subscription.h"
#include "models/ferrolyn_sync_folder.h"
#include "models/ferrolyn_sync_result.h"

class FerrolynAuthService;
class FerrolynDesktopSyncService;

// What a command reports at its end, read from the services.
struct CtlSnapshot {
  bool signedIn = false;
  QString account;
  QString statusLabel;
  QList<FerrolynSyncFolder> folders;
  FerrolynSyncResult lastResult;
  std::optional<DateTime> lastSyncAt;
  // Absent until the usage was fetched in this process.
  std::optional<FerrolynUsage> usage;
  std::optional<QString> errorMessage;
  std::optional<QString> infoMessage;
  // The folders whose local changes only the timer finds, and the notice
  // naming them (empty when none).
  QStringList unwatchedFolders;
  QString watchLimitNotice;

  bool hasError() const { return errorMessage && !errorMessage->trimmed().isEmpty(); }
};

// The services' state; the last run is the stored one until this process
// runs. The error is the sync service's, else the sign-in service's.
CtlSnapshot takeSnapshot(const FerrolynAuthService& auth, const FerrolynDesktopSyncService& sync);

// The object of --json, keys in a fixed order: "signedIn", "account",
// "statusLabel", "folders", "lastResult", "lastSyncAt", "usage",
// "errorMessage", "infoMessage", "unwatchedFolders". Times are ISO 8601 with their UTC offset;
// absent values are null.
Json snapshotJson(const CtlSnapshot& snapshot);

// A point in time as ISO 8601 in local time with milliseconds and the UTC
// offset, e.g. 2024-03-05T09:07:00.000+01:00.
QString isoTimeWithOffset(const DateTime& time);

// {"activity": [{"at", "kind", "label", "path"}, ...]}, newest first; "kind"
// is the stable name ("uploaded", "downloaded", "skipped"), "label" the
// German word.
Json activityJson(const QList<FerrolynActivity>& activity);
