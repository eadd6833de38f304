/*
 * Builds a release description from the service's JSON, with a default for each text that is
 * missing, and makes copies with another dismissed state. fromJson() leaves `dismissed` false, so
 * that state has to be applied afterwards through withDismissed().
 */
#include "models/ferrolyn_release_info.h"

#include "services/ferrolyn_update_service.h"

FerrolynReleaseInfo FerrolynReleaseInfo::fromJson(const Json& latest, const QString& baseUrl) {
  FerrolynReleaseInfo info;
  info.platform = jsonTextOr(latest, "platform", QString());
  info.label = jsonTextOr(latest, "label", QStringLiteral("Desktop"));
  info.version = jsonTextOr(latest, "version", QStringLiteral("0.0.0"));
  info.buildNumber = latest.contains("buildNumber") ? FerrolynUpdateService::_asInt(latest["buildNumber"]) : 0;
  info.channel = jsonTextOr(latest, "channel", QStringLiteral("stable"));
  info.mandatory = jsonFlag(latest, "mandatory");
  // Either sign is enough, so a false flag does not hide a version that compares above 0. The
  // member itself is passed instead of info.version, which may hold the "0.0.0" default.
  info.updateAvailable =
      jsonFlag(latest, "updateAvailable") || FerrolynUpdateService::_compareVersions(jsonText(latest, "version")) > 0;
  info.downloadUrl = jsonTextOr(latest, "downloadUrl", baseUrl + QStringLiteral("/download"));
  info.directDownloadUrl = jsonTextOr(latest, "directDownloadUrl", QString());
  info.fileName = jsonTextOr(latest, "fileName", QStringLiteral("Ferrolyn-Setup"));
  auto notes = latest.find("notes");
  if (notes != latest.end() && notes->is_array()) {
    for (const Json& note : *notes) {
      const QString text = jsonTextForm(note);
      // Trimming only decides whether a note is blank; a kept note retains its outer spaces.
      if (!text.trimmed().isEmpty()) info.notes.append(text);
    }
  }
  return info;
}

FerrolynReleaseInfo FerrolynReleaseInfo::withDismissed(bool value) const {
  FerrolynReleaseInfo copy = *this;
  copy.dismissed = value;
  return copy;
}
