/*
 * Reads cloud list entries from JSON, indexes them by id and by path, and maps cloud paths to
 * local ones under a sync root. _loadRemoteIndex fetches the list and drops entries without id or
 * path; a RemoteIndex built from such a list answers lookups through two hash tables of positions
 * into `files`. Where several entries share a path, _preferRemote decides which one the path table
 * keeps. The root helpers first turn "\" into "/" and match whole folder names.
 */
#include "services/remote_cloud_file.h"

#include <QAnyStringView>
#include <QDir>
#include <QUtf8StringView>

#include <algorithm>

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
    // A null member counts as missing and the next name is tried, while an empty string counts as
    // present and ends the search.
    if (it != object.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// The UTF-8 text form of a value; strings, the common case, as they are.
QByteArray textOf(const Json& value) {
  if (!value.is_string()) return jsonTextForm(value).toUtf8();
  const std::string& text = value.get_ref<const std::string&>();
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

QString withSlashes(QString path) {
  path.replace(u'\\', u'/');
  return path;
}

// The slash after the folder name must match too: "Docs" holds "Docs/a.txt" but neither
// "Docs2/a.txt" nor "Docs" itself.
bool startsWithFolder(const QString& path, const QString& folder) {
  return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

}  // namespace

// Writes the id and then the path into one block, with idSize_ marking the border. The block is
// replaced before the bytes are copied, so the views must not point into this entry's own texts.
void RemoteCloudFile::setTexts(QByteArrayView idUtf8, QByteArrayView pathUtf8) {
  texts_ = QByteArray(idUtf8.size() + pathUtf8.size(), Qt::Uninitialized);
  std::copy(idUtf8.begin(), idUtf8.end(), texts_.begin());
  std::copy(pathUtf8.begin(), pathUtf8.end(), texts_.begin() + idUtf8.size());
  // A "\" byte is never part of another character in UTF-8.
  if (pathUtf8.contains('\\')) std::replace(texts_.begin() + idUtf8.size(), texts_.end(), '\\', '/');
  idSize_ = idUtf8.size();
}

bool RemoteCloudFile::hasPath(QStringView path) const { return QAnyStringView::equal(path, QUtf8StringView(pathUtf8())); }

RemoteCloudFile RemoteCloudFile::fromJson(const Json& object) {
  RemoteCloudFile entry;
  const Json* id = firstPresent(object, {"id", "fileId", "cloudFileId"});
  const Json* path = firstPresent(object, {"relativePath", "path", "fileName", "name"});
  entry.setTexts(id ? textOf(*id) : QByteArray(), path ? textOf(*path) : QByteArrayLiteral("Datei"));
  // "sizeBytes" wins over "size" whenever it holds an integer.
  entry.size = jsonIntMember(object, "sizeBytes", jsonIntMember(object, "size", 0));
  if (const Json* mimeType = firstPresent(object, {"mimeType"})) entry.mimeType = QString::fromUtf8(textOf(*mimeType));
  if (const Json* stamp = firstPresent(object, {"updatedAt", "uploadedAt", "createdAt"})) {
    // The member is chosen by presence before it is parsed, so an "updatedAt" that cannot be
    // parsed does not fall back to "uploadedAt".
    entry.updatedAt = stamp->is_string() ? DateTime::parse(std::string_view(stamp->get_ref<const std::string&>()))
                                         : DateTime::parse(jsonTextForm(*stamp));
  }
  return entry;
}

namespace {

QByteArrayView idOf(const RemoteCloudFile& entry) { return entry.idUtf8(); }
QByteArrayView pathOf(const RemoteCloudFile& entry) { return entry.pathUtf8(); }

}  // namespace

template <typename Key>
std::uint32_t& RemoteIndex::slot(Table& table, Key key, QByteArrayView text) {
  const std::size_t mask = table.size() - 1;
  // The mask works as a modulo because the table size is a power of two. A taken place leads to
  // the next one, wrapping at the end: in a table of 8, place 7 is followed by 0. The caller
  // writes the position through the returned reference.
  for (std::size_t at = qHash(text) & mask;; at = (at + 1) & mask) {
    std::uint32_t& position = table[at];
    if (position == 0 || key(files[position - 1]) == text) return position;
  }
}

template <typename Key>
const RemoteCloudFile* RemoteIndex::find(const Table& table, Key key, QStringView text) const {
  // Hashed as the entries' bytes; compared as texts, so that a text no
  // UTF-8 can hold (a lone surrogate) matches nothing.
  const QByteArray utf8 = text.toUtf8();
  const std::size_t mask = table.size() - 1;
  for (std::size_t at = qHash(QByteArrayView(utf8)) & mask;; at = (at + 1) & mask) {
    const std::uint32_t position = table[at];
    // Entries are never taken out of a table, so a free place proves that the text is not further
    // along.
    if (position == 0) return nullptr;
    const QByteArrayView stored = key(files[position - 1]);
    if (stored == QByteArrayView(utf8) && QAnyStringView::equal(text, QUtf8StringView(stored))) return &files[position - 1];
  }
}

RemoteIndex::RemoteIndex(QList<RemoteCloudFile> entries) : files(std::move(entries)) {
  // At most half full, so that a search ends after a few steps.
  std::size_t size = 2;
  while (size < 2 * static_cast<std::size_t>(files.size())) size *= 2;
  // Three files get 8 places and an empty list still gets 2, so there is always a free place to
  // end a search.
  byId_.assign(size, 0);
  byPath_.assign(size, 0);
  for (qsizetype i = 0; i < files.size(); ++i) {
    const RemoteCloudFile& entry = files[i];
    const auto position = static_cast<std::uint32_t>(i + 1);
    // A repeated id overwrites the earlier position, while a repeated path goes through
    // _preferRemote, where the earlier entry stays unless the new one is preferred.
    slot(byId_, idOf, entry.idUtf8()) = position;
    std::uint32_t& stored = slot(byPath_, pathOf, entry.pathUtf8());
    if (stored == 0 || FerrolynFileStore::_preferRemote(files[stored - 1], entry)) stored = position;
  }
}

// The pointer leads into `files`, and the tables hold positions in it, so the list must stay
// unchanged while the index is in use.
const RemoteCloudFile* RemoteIndex::withPath(QStringView path) const { return find(byPath_, pathOf, path); }

const RemoteCloudFile* RemoteIndex::withId(QStringView id) const { return find(byId_, idOf, id); }

Task<QList<RemoteCloudFile>> FerrolynFileStore::_loadRemoteIndex(std::stop_token stop) {
  QList<RemoteCloudFile> entries = co_await cloud_->listRemoteFiles(std::move(stop));
  // Blank texts still count: only truly empty ones are dropped.
  entries.removeIf([](const RemoteCloudFile& entry) { return entry.idUtf8().isEmpty() || entry.pathUtf8().isEmpty(); });
  co_return entries;
}

// A dated entry beats an undated one and a later date an earlier one. Failing that, a positive
// size still beats a size of zero or less, even when the existing entry is the newer.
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
    // The root without a prefix takes whatever no other prefix claims: with "Fotos" among the
    // prefixes, "Fotos/a.jpg" is not its own, but "Fotos2/a.jpg" is.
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
  // When the prefix names the file itself, its last part is the local name: "Docs/a.txt" becomes
  // "a.txt". Below a folder the prefix and its slash are cut, so "Docs/sub/a.txt" under "Docs"
  // becomes "sub/a.txt".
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
  // cleanPath drops a trailing slash except on "/" itself, so the check keeps that root from
  // becoming "//".
  if (!target.endsWith(u'/')) target += u'/';
  return target + parts.join(u'/');
}
