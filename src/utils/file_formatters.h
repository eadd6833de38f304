#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "core/date_time.h"
#include "models/ferrolyn_sync_progress.h"
#include "models/ferrolyn_sync_result.h"

// "05.03.2024, 09:07 Uhr" in the value's own zone; "Noch nicht
// synchronisiert" when there is no time yet.
QString formatDateTime(const std::optional<DateTime>& value);

// Bytes in steps of 1024 up to "TB", e.g. "1023 B", "1.50 KB", "10.0 KB".
QString formatFileSize(std::int64_t bytes);

// The files a run left out, one "<cloud path>: <message>" line each after a
// heading; beyond `shown` lines, "und N weitere". Empty when none.
QString formatSkippedFiles(const QList<FerrolynSkippedFile>& skipped, qsizetype shown);

// A time still needed, rounded up: "45 s", "3 Min.", "1 Std. 5 Min.".
QString formatRemaining(qint64 seconds);

// The transfer in hand: "1.50 MB von 300 MB", then the rate and the time
// remaining when known ("· 12.0 MB/s · noch 25 s"). Empty outside a transfer
// of known size.
QString formatTransfer(const FerrolynSyncProgress& progress);
// The files both sides had changed, "<cloud path> – Cloud-Version: <copy>"
// each after a heading, like formatSkippedFiles. Empty when none.
QString formatConflicts(const QList<FerrolynConflict>& conflicts, qsizetype shown);
