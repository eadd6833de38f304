#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/date_time.h"
#include "core/json.h"

// One entry of the service's cloud file list, read from whichever member
// names the service used. A list holds 100,000 of them for a whole run:
// the id and the path share one block of UTF-8 bytes, half of what two
// texts of their own take.
struct RemoteCloudFile {
  std::int64_t size = 0;
  std::optional<QString> mimeType;
  std::optional<DateTime> updatedAt;

  QString id() const { return QString::fromUtf8(idUtf8()); }
  // With every "\" turned into "/".
  QString relativePath() const { return QString::fromUtf8(pathUtf8()); }
  QByteArrayView idUtf8() const { return QByteArrayView(texts_).first(idSize_); }
  QByteArrayView pathUtf8() const { return QByteArrayView(texts_).sliced(idSize_); }
  bool hasPath(QStringView path) const;

  void setTexts(QByteArrayView idUtf8, QByteArrayView pathUtf8);

  static RemoteCloudFile fromJson(const Json& object);

 private:
  QByteArray texts_;
  qsizetype idSize_ = 0;
};

// The cloud file list of one run and its two lookups into `files`.
struct RemoteIndex {
  QList<RemoteCloudFile> files;

  explicit RemoteIndex(QList<RemoteCloudFile> entries);
  RemoteIndex(const RemoteIndex&) = delete;
  RemoteIndex& operator=(const RemoteIndex&) = delete;

  // The preferred entry of that path, or none.
  const RemoteCloudFile* withPath(QStringView path) const;
  // The last entry with exactly that id, or none.
  const RemoteCloudFile* withId(QStringView id) const;

 private:
  // Open addressing by the hash of the text's UTF-8 bytes over positions
  // in `files` plus one (0: free): a table of 100,000 entries takes 1 MiB,
  // a node per entry with its own key several.
  using Table = std::vector<std::uint32_t>;
  template <typename Key>
  const RemoteCloudFile* find(const Table& table, Key key, QStringView text) const;
  template <typename Key>
  std::uint32_t& slot(Table& table, Key key, QByteArrayView text);

  Table byId_;
  Table byPath_;
};
