#pragma once

#include <QString>

#include <optional>

#include "core/date_time.h"
#include "core/json.h"

// One configured sync folder: the local folder, where it lives in the
// cloud, its bookmark and when it was added.
struct FerrolynSyncFolder {
  QString path;
  QString cloudPrefix;  // empty: the root of the cloud file space
  std::optional<QString> bookmark;
  std::optional<DateTime> addedAt;  // local time

  // Lenient: every value in its text form; a missing or unparseable
  // "addedAt" stays absent.
  static FerrolynSyncFolder fromJson(const Json& object);
  // "path", "cloudPrefix", "bookmark", "addedAt" in this order; absent
  // values are null; "addedAt" in local time without a zone.
  Json toJson() const;
  FerrolynSyncFolder copyWith(QString newPath, std::optional<QString> newBookmark = std::nullopt) const;
  // The last segment of the trimmed path; the path itself for "/".
  QString displayName() const;

  bool operator==(const FerrolynSyncFolder&) const = default;
};
