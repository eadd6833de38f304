#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

#include "core/date_time.h"
#include "core/json.h"

// One entry of the service's cloud file list, read from whichever member
// names the service used.
struct RemoteCloudFile {
  QString id;
  QString relativePath;  // with every "\" turned into "/"
  std::int64_t size = 0;
  std::optional<QString> mimeType;
  std::optional<DateTime> updatedAt;

  static RemoteCloudFile fromJson(const Json& object);
};

// The cloud file list of one run and its two lookups, which point into
// `files`.
struct RemoteIndex {
  QList<RemoteCloudFile> files;
  QHash<QString, const RemoteCloudFile*> byId;    // id exactly as read
  QHash<QString, const RemoteCloudFile*> byPath;  // the preferred entry per path

  explicit RemoteIndex(QList<RemoteCloudFile> entries);
  RemoteIndex(const RemoteIndex&) = delete;
  RemoteIndex& operator=(const RemoteIndex&) = delete;

  const RemoteCloudFile* withPath(const QString& path) const { return byPath.value(path, nullptr); }
  const RemoteCloudFile* withId(const QString& id) const { return byId.value(id, nullptr); }
};
