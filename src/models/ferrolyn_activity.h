#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "core/date_time.h"
#include "core/json.h"

// One file event of a run, as the activity list shows it.
struct FerrolynActivity {
  // Stored by name; a new kind needs its name and its German label below.
  enum class Kind { Uploaded, Downloaded, Skipped, Conflict };

  DateTime at;
  Kind kind = Kind::Uploaded;
  QString cloudPath;

  bool operator==(const FerrolynActivity&) const = default;

  // "hochgeladen", "heruntergeladen", "übersprungen", "Konflikt".
  QString label() const;
  // {"at", "kind", "path"}: the time in UTC, the kind's stored name.
  Json toJson() const;
  // None for a record without a readable time, a known kind or a path.
  static std::optional<FerrolynActivity> fromJson(const Json& json);
};
