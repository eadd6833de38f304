#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

#include "core/json.h"

// The latest desktop release as the service describes it.
struct FerrolynReleaseInfo {
  QString platform;
  QString label;
  QString version;
  std::int64_t buildNumber = 0;
  QString channel;
  bool mandatory = false;
  bool updateAvailable = false;
  QString downloadUrl;
  QString directDownloadUrl;
  QString fileName;
  QStringList notes;
  bool dismissed = false;

  // Reads the answer's "latest" object leniently; `baseUrl` gives the
  // download page when the answer names none.
  static FerrolynReleaseInfo fromJson(const Json& latest, const QString& baseUrl);

  FerrolynReleaseInfo withDismissed(bool value) const;
  bool operator==(const FerrolynReleaseInfo&) const = default;
};
