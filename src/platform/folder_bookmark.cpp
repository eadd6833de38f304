/*
 * Records which folder a path meant and later tells whether it still means the same one.
 * ofFolder() takes device and inode from stat(), and toData() and toText() turn them and the path
 * into bytes and base64. Reading back goes through dataFromText(), which checks only the encoding,
 * then fromData(), which checks the record itself. Neither looks at the disk; isStale() does that.
 */
#include "platform/folder_bookmark.h"

#include <QFile>
#include <QtEndian>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace {

constexpr char kMagic[] = {'F', 'R', 'B', 'M'};
constexpr std::uint8_t kVersion = 1;
// The fixed part before the path: 4 + 1 + 8 + 8 + 4 = 25 bytes.
constexpr qsizetype kHeaderSize = sizeof kMagic + 1 + 8 + 8 + 4;

QString systemErrorText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The folder's status, following symbolic links like every later access.
std::optional<struct stat> folderStatus(const QString& path, int* error) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
    *error = errno;
    return std::nullopt;
  }
  // stat() succeeds for a plain file too, so that case gets an error code of its own.
  if (!S_ISDIR(status.st_mode)) {
    *error = ENOTDIR;
    return std::nullopt;
  }
  return status;
}

void appendBigEndian64(QByteArray& data, std::uint64_t value) {
  char bytes[8];
  qToBigEndian(value, bytes);
  data.append(bytes, sizeof bytes);
}

FolderBookmarkError damaged() {
  return FolderBookmarkError(QStringLiteral("Die gespeicherte Ordnerfreigabe ist beschädigt."));
}

}  // namespace

FolderBookmarkError::FolderBookmarkError(const QString& description)
    : std::runtime_error(description.toStdString()) {}

// The path is stored as given: a relative one would be written by toData() but refused by
// fromData().
FolderBookmark FolderBookmark::ofFolder(const QString& path) {
  int error = 0;
  std::optional<struct stat> status = folderStatus(path, &error);
  if (!status) throw FolderBookmarkError(systemErrorText(error));
  return FolderBookmark{path, static_cast<std::uint64_t>(status->st_dev), static_cast<std::uint64_t>(status->st_ino)};
}

QByteArray FolderBookmark::toData() const {
  const QByteArray encodedPath = QFile::encodeName(path);
  QByteArray data(kMagic, sizeof kMagic);
  data.append(static_cast<char>(kVersion));
  appendBigEndian64(data, device);
  appendBigEndian64(data, inode);
  char length[4];
  // Counts encoded bytes, not characters: in UTF-8 "/tmp/ä" has 6 characters but 7 bytes.
  qToBigEndian(static_cast<std::uint32_t>(encodedPath.size()), length);
  data.append(length, sizeof length);
  data.append(encodedPath);
  return data;
}

FolderBookmark FolderBookmark::fromData(const QByteArray& data) {
  if (!data.startsWith(QByteArray(kMagic, sizeof kMagic))) {
    throw FolderBookmarkError(QStringLiteral("Die Daten sind keine Ordnerfreigabe von Ferrolyn."));
  }
  // Four bytes of magic alone leave no version byte to read.
  if (data.size() <= qsizetype(sizeof kMagic)) throw damaged();
  const auto version = static_cast<std::uint8_t>(data[sizeof kMagic]);
  // Checked before the remaining size, so a record of another version is reported as such and not
  // as damaged.
  if (version != kVersion) {
    throw FolderBookmarkError(
        QStringLiteral("Die Ordnerfreigabe hat die unbekannte Version %1.").arg(version));
  }
  if (data.size() < kHeaderSize) throw damaged();
  // Counted from byte 5, so the reads below start at bytes 5, 13 and 21 of the record, and the
  // path at 25.
  const char* bytes = data.constData() + sizeof kMagic + 1;
  FolderBookmark bookmark;
  bookmark.device = qFromBigEndian<std::uint64_t>(bytes);
  bookmark.inode = qFromBigEndian<std::uint64_t>(bytes + 8);
  const std::uint32_t length = qFromBigEndian<std::uint32_t>(bytes + 16);
  const QByteArray encodedPath = data.mid(kHeaderSize);
  // An exact match refuses both a cut-off path and extra bytes after it. A NUL would end the path
  // early in stat().
  if (encodedPath.size() != qsizetype(length) || !encodedPath.startsWith('/') || encodedPath.contains('\0')) {
    throw damaged();
  }
  bookmark.path = QFile::decodeName(encodedPath);
  return bookmark;
}

bool FolderBookmark::isStale() const {
  int error = 0;
  std::optional<struct stat> status = folderStatus(path, &error);
  // Every failure of stat() counts as stale, not just a missing folder.
  return !status || static_cast<std::uint64_t>(status->st_dev) != device ||
         static_cast<std::uint64_t>(status->st_ino) != inode;
}

QString FolderBookmark::toText() const { return QString::fromLatin1(toData().toBase64()); }

std::optional<QByteArray> FolderBookmark::dataFromText(const QString& text) {
  // Qt's decoder also accepts text without its padding, so the length is checked here: "QUI="
  // passes, "QUI" does not.
  if (text.size() % 4 != 0) return std::nullopt;
  for (QChar c : text) {
    if (c.unicode() > 0x7f) return std::nullopt;
  }
  auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::Base64Encoding |
                                                                     QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}
