#include "services/remote_cloud_file.h"

#include <QDir>

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "services/ferrolyn_cloud_api_service.h"
#include "services/ferrolyn_file_store.h"

namespace {

// The first of the members that exists and is not null.
const Json* firstPresent(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const auto it = object.find(key);
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// The text form of a value; strings, the common case, without detours.
QString textOf(const Json& value) {
  if (!value.is_string()) return jsonTextForm(value);
  const std::string& text = value.get_ref<const std::string&>();
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString withSlashes(QString path) {
  path.replace(u'\\', u'/');
  return path;
}

bool startsWithFolder(const QString& path, const QString& folder) {
  return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

}  // namespace

RemoteCloudFile RemoteCloudFile::fromJson(const Json& object) {
  RemoteCloudFile entry;
  if (const Json* id = firstPresent(object, {"id", "fileId", "cloudFileId"})) entry.id = textOf(*id);
  const Json* path = firstPresent(object, {"relativePath", "path", "fileName", "name"});
  entry.relativePath = withSlashes(path ? textOf(*path) : QStringLiteral("Datei"));
  // "sizeBytes" wins over "size" whenever it holds an integer.
  entry.size = jsonIntMember(object, "sizeBytes", jsonIntMember(object, "size", 0));
  if (const Json* mimeType = firstPresent(object, {"mimeType"})) entry.mimeType = textOf(*mimeType);
  if (const Json* stamp = firstPresent(object, {"updatedAt", "uploadedAt", "createdAt"})) {
    entry.updatedAt = stamp->is_string() ? DateTime::parse(std::string_view(stamp->get_ref<const std::string&>()))
                                         : DateTime::parse(jsonTextForm(*stamp));
  }
  return entry;
}

namespace {

const QString& idOf(const RemoteCloudFile& entry) { return entry.id; }
const QString& pathOf(const RemoteCloudFile& entry) { return entry.relativePath; }

}  // namespace

template <typename Key>
std::uint32_t& RemoteIndex::slot(Table& table, Key key, const QString& text) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t at = qHash(text) & mask;; at = (at + 1) & mask) {
    std::uint32_t& position = table[at];
    if (position == 0 || key(files[position - 1]) == text) return position;
  }
}

template <typename Key>
const RemoteCloudFile* RemoteIndex::find(const Table& table, Key key, const QString& text) const {
  const std::size_t mask = table.size() - 1;
  for (std::size_t at = qHash(text) & mask;; at = (at + 1) & mask) {
    const std::uint32_t position = table[at];
    if (position == 0) return nullptr;
    if (key(files[position - 1]) == text) return &files[position - 1];
  }
}

RemoteIndex::RemoteIndex(QList<RemoteCloudFile> entries) : files(std::move(entries)) {
  // At most half full, so that a search ends after a few steps.
  std::size_t size = 2;
  while (size < 2 * static_cast<std::size_t>(files.size())) size *= 2;
  byId_.assign(size, 0);
  byPath_.assign(size, 0);
  for (qsizetype i = 0; i < files.size(); ++i) {
    const RemoteCloudFile& entry = files[i];
    const auto position = static_cast<std::uint32_t>(i + 1);
    slot(byId_, idOf, entry.id) = position;
    std::uint32_t& stored = slot(byPath_, pathOf, entry.relativePath);
    if (stored == 0 || FerrolynFileStore::_preferRemote(files[stored - 1], entry)) stored = position;
  }
}

const RemoteCloudFile* RemoteIndex::withPath(const QString& path) const { return find(byPath_, pathOf, path); }

const RemoteCloudFile* RemoteIndex::withId(const QString& id) const { return find(byId_, idOf, id); }

Task<QList<RemoteCloudFile>> FerrolynFileStore::_loadRemoteIndex(std::stop_token stop) {
  QList<RemoteCloudFile> entries = co_await cloud_->listRemoteFiles(std::move(stop));
  // Blank texts still count: only truly empty ones are dropped.
  entries.removeIf([](const RemoteCloudFile& entry) { return entry.id.isEmpty() || entry.relativePath.isEmpty(); });
  co_return entries;
}

bool FerrolynFileStore::_preferRemote(const RemoteCloudFile& existing, const RemoteCloudFile& candidate) {
  if (!existing.updatedAt && candidate.updatedAt) return true;
  if (existing.updatedAt && candidate.updatedAt && candidate.updatedAt->compareInstant(*existing.updatedAt) > 0) {
    return true;
  }
  return existing.size <= 0 && candidate.size > 0;
}

bool FerrolynFileStore::_remoteBelongsToRoot(const QString& cloudPath, const QString& rootPrefix,
                                             const QSet<QString>& prefixes) {
  const QString path = withSlashes(cloudPath);
  if (rootPrefix.isEmpty()) {
    for (const QString& other : prefixes) {
      if (path == other || startsWithFolder(path, other)) return false;
    }
    return true;
  }
  return path == rootPrefix || startsWithFolder(path, rootPrefix);
}

QString FerrolynFileStore::_localRelativePathForRoot(const QString& cloudPath, const QString& rootPrefix) {
  const QString path = withSlashes(cloudPath);
  if (rootPrefix.isEmpty()) return path;
  if (path == rootPrefix) return path.section(u'/', -1);
  if (startsWithFolder(path, rootPrefix)) return path.sliced(rootPrefix.size() + 1);
  return path;
}

std::optional<QString> FerrolynFileStore::_localTargetForRoot(const QString& cloudPath, const QString& rootPrefix,
                                                              const QString& rootPath) {
  const QStringList parts = _safeRelativeParts(_localRelativePathForRoot(cloudPath, rootPrefix));
  if (parts.isEmpty()) return std::nullopt;
  // The same spelling of the root as the scan's local paths.
  QString target = QDir::cleanPath(rootPath);
  if (!target.endsWith(u'/')) target += u'/';
  return target + parts.join(u'/');
}
