/*
 * Converts file events to and from their stored JSON records and gives each a German label. One
 * table pairs a kind with its stored name and its label: label() and toJson() look it up by kind,
 * fromJson() searches it the other way, by stored name. Times are written in UTC and come back as
 * local time.
 */
#include "models/ferrolyn_activity.h"

#include <array>
#include <utility>

namespace {

using Kind = FerrolynActivity::Kind;

struct KindNames {
  Kind kind;
  const char* stored;
  const char* label;
};

// The size is fixed at 4: a fifth entry does not compile until it is raised, and a missing one
// would leave null texts behind.
constexpr std::array<KindNames, 4> kKinds{{
    {Kind::Uploaded, "uploaded", "hochgeladen"},
    {Kind::Downloaded, "downloaded", "heruntergeladen"},
    {Kind::Skipped, "skipped", "übersprungen"},
    {Kind::Conflict, "conflict", "Konflikt"},
}};

const KindNames& namesOf(Kind kind) {
  for (const KindNames& names : kKinds) {
    if (names.kind == kind) return names;
  }
  // Reached only for a value that has no entry, which then reads as the first one.
  return kKinds.front();
}

}  // namespace

QString FerrolynActivity::label() const { return QString::fromUtf8(namesOf(kind).label); }

Json FerrolynActivity::toJson() const {
  return Json{{"at", at.toUtc().toIso8601String().toStdString()},
              {"kind", namesOf(kind).stored},
              {"path", cloudPath.toStdString()}};
}

std::optional<FerrolynActivity> FerrolynActivity::fromJson(const Json& json) {
  if (!json.is_object()) return std::nullopt;
  const std::optional<QString> atText = jsonText(json, "at");
  const std::optional<QString> kindText = jsonText(json, "kind");
  const std::optional<QString> path = jsonText(json, "path");
  if (!atText || !kindText || !path || path->isEmpty()) return std::nullopt;
  const std::optional<DateTime> at = DateTime::parse(*atText);
  if (!at) return std::nullopt;
  for (const KindNames& names : kKinds) {
    // Compared exactly, so "Uploaded" with a capital matches no entry and gives none.
    if (*kindText == QLatin1String(names.stored)) return FerrolynActivity{at->toLocal(), names.kind, *path};
  }
  return std::nullopt;
}
