#pragma once

#include <QString>

#include <cstdint>

#include "core/date_time.h"

// The outcome of one confirmed upload.
struct FerrolynCloudUploadResult {
  QString fileId;
  std::int64_t sizeBytes = 0;
  DateTime uploadedAt;  // the service's time of the new version, else the time of the confirmation
  QString sha1;         // of the bytes sent, 40 lowercase hex digits; empty when unknown
};
