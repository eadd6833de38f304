#include "models/ferrolyn_file.h"

namespace {

std::optional<DateTime> dateTimeMember(const Json& object, std::string_view key) {
  const std::optional<QString> text = jsonText(object, key);
  return text ? DateTime::parse(*text) : std::nullopt;
}

Json textOrNull(const std::optional<QString>& text) { return text ? Json(text->toStdString()) : Json(nullptr); }

}  // namespace

FerrolynFile FerrolynFile::fromJson(const Json& object) {
  const QString fallbackName = QStringLiteral("Datei");
  Fields f;
  f.id = jsonTextOr(object, "id", QString());
  f.name = jsonTextOr(object, "name", fallbackName);
  f.relativePath = jsonText(object, "relativePath").value_or(jsonTextOr(object, "name", fallbackName));
  f.localPath = jsonTextOr(object, "localPath", QString());
  f.sizeBytes = jsonIntMember(object, "sizeBytes", 0);
  // Without a usable time the record counts as made at the epoch, local time.
  f.modifiedAt = dateTimeMember(object, "modifiedAt").value_or(DateTime::fromMilliseconds(0, false));
  f.mimeType = jsonText(object, "mimeType");
  f.cloudFileId = jsonText(object, "cloudFileId");
  f.cloudSizeBytes = jsonIntMember(object, "cloudSizeBytes", 0);
  f.cloudUpdatedAt = dateTimeMember(object, "cloudUpdatedAt");
  f.isOnlineOnly = jsonFlag(object, "isOnlineOnly");
  return FerrolynFile(std::move(f));
}

Json FerrolynFile::toJson() const {
  Json object = Json::object();
  object["id"] = f_.id.toStdString();
  object["name"] = f_.name.toStdString();
  object["relativePath"] = f_.relativePath.toStdString();
  object["localPath"] = f_.localPath.toStdString();
  object["sizeBytes"] = f_.sizeBytes;
  object["modifiedAt"] = f_.modifiedAt.toIso8601String().toStdString();
  object["mimeType"] = textOrNull(f_.mimeType);
  object["cloudFileId"] = textOrNull(f_.cloudFileId);
  object["cloudSizeBytes"] = f_.cloudSizeBytes;
  object["cloudUpdatedAt"] = f_.cloudUpdatedAt ? Json(f_.cloudUpdatedAt->toIso8601String().toStdString()) : Json(nullptr);
  object["isOnlineOnly"] = f_.isOnlineOnly;
  return object;
}
