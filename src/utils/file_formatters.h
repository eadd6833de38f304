#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "core/date_time.h"

// "05.03.2024, 09:07 Uhr" in the value's own zone; "Noch nicht
// synchronisiert" when there is no time yet.
QString formatDateTime(const std::optional<DateTime>& value);

// Bytes in steps of 1024 up to "TB", e.g. "1023 B", "1.50 KB", "10.0 KB".
QString formatFileSize(std::int64_t bytes);
