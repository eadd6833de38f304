#pragma once

#include <QString>

#include "core/date_time.h"

// The name of the copy that keeps the cloud's version of `fileName` when both
// sides changed it: "Bericht (Konfliktkopie 2026-12-15 1430).txt", the time
// in the time's own zone. Attempt 2 and later add a number to find a free
// name. Never longer than a file name may be: the visible part is shortened.
QString conflictCopyName(const QString& fileName, const DateTime& cloudTime, int attempt = 1);
