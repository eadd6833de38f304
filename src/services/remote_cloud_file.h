#pragma once

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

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

// The cloud file list of one run and its two lookups into `files`.
struct RemoteIndex {
  QList<RemoteCloudFile> files;

  explicit RemoteIndex(QList<RemoteCloudFile> entries);
  RemoteIndex(const RemoteIndex&) = delete;
  RemoteIndex& operator=(const RemoteIndex&) = delete;

  // The preferred entry of that path, or none.
  const RemoteCloudFile* withPath(const QString& path) const;
  // The last entry with exactly that id, or none.
  const RemoteCloudFile* withId(const QString& id) const;

 private:
  // Open addressing by the text's hash over positions in `files` plus one
  // (0: free): a table of 100,000 entries takes 1 MiB, a node per entry
  // with its own key several.
  using Table = std::vector<std::uint32_t>;
  template <typename Key>
  const RemoteCloudFile* find(const Table& table, Key key, const QString& text) const;
  template <typename Key>
  std::uint32_t& slot(Table& table, Key key, const QString& text);

  Table byId_;
  Table byPath_;
};
