#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <stdexcept>

// Linux has no security-scoped bookmarks. Ours is a small versioned record
// of a folder: its absolute path and the device and inode it had when the
// bookmark was made, so that a folder replaced or removed since is noticed.
struct FolderBookmark {
  QString path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  // The bookmark of the folder at `path` (absolute, as it is to be stored).
  // Fails with FolderBookmarkError when the folder cannot be examined.
  static FolderBookmark ofFolder(const QString& path);

  // The record's bytes: "FRBM", version 1, device and inode as big-endian
  // 64-bit numbers, the path's length as a big-endian 32-bit number, then
  // the path in the file system's encoding.
  QByteArray toData() const;
  // Reads bytes made by toData; fails with FolderBookmarkError otherwise.
  static FolderBookmark fromData(const QByteArray& data);

  // The form stored with a folder: the bytes in padded standard base64.
  QString toText() const;
  // The bytes of a stored form, or nothing when the text is not padded
  // standard base64.
  static std::optional<QByteArray> dataFromText(const QString& text);

  // True when the folder at `path` is gone or is no longer the same folder.
  bool isStale() const;
};

// Why a bookmark could not be made or read, as a sentence for the user.
class FolderBookmarkError : public std::runtime_error {
 public:
  explicit FolderBookmarkError(const QString& description);
  QString description() const { return QString::fromUtf8(what()); }
};
