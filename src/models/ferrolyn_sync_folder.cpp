/*
 * Reads and writes the JSON record of a sync folder, copies it with a new path and derives the
 * name to show. On reading, a path or cloud prefix without a text becomes empty, while a bookmark
 * or time stays absent.
 */
#include "models/ferrolyn_sync_folder.h"

namespace {

std::optional<QString> textMember(const Json& object, std::string_view key) { return jsonText(object, key); }

Json textOrNull(const std::optional<QString>& text) {
  if (!text) return nullptr;
  return text->toStdString();
}

}  // namespace

FerrolynSyncFolder FerrolynSyncFolder::fromJson(const Json& object) {
  FerrolynSyncFolder folder;
  folder.path = textMember(object, "path").value_or(QString());
  folder.cloudPrefix = textMember(object, "cloudPrefix").value_or(QString());
  folder.bookmark = textMember(object, "bookmark");
  if (const auto addedAt = textMember(object, "addedAt")) folder.addedAt = DateTime::parse(*addedAt);
  return folder;
}

Json FerrolynSyncFolder::toJson() const {
  Json object = Json::object();
  object["path"] = path.toStdString();
  object["cloudPrefix"] = cloudPrefix.toStdString();
  object["bookmark"] = textOrNull(bookmark);
  object["addedAt"] = textOrNull(addedAt ? std::optional<QString>(addedAt->toLocal().toIso8601String()) : std::nullopt);
  return object;
}

FerrolynSyncFolder FerrolynSyncFolder::copyWith(QString newPath, std::optional<QString> newBookmark) const {
  FerrolynSyncFolder copy = *this;
  copy.path = std::move(newPath);
  // nullopt means that the old bookmark stays, so this method cannot remove one.
  if (newBookmark) copy.bookmark = std::move(newBookmark);
  return copy;
}

QString FerrolynSyncFolder::displayName() const {
  // "/home/u/Docs//" loses both slashes first, as the last segment would otherwise be empty, and
  // gives "Docs". "/" shrinks to nothing, so the path itself is returned.
  QString trimmed = path.trimmed();
  while (trimmed.endsWith(u'/')) trimmed.chop(1);
  const QString name = trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
  return name.isEmpty() ? path : name;
}
