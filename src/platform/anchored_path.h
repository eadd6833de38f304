#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>
#include <sys/stat.h>
#include <utility>

#include "core/errors.h"

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Which file a name stood for when it was looked at: once either number
// differs, the name stands for another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  static FileIdentity of(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  }
  bool operator==(const FileIdentity&) const = default;
};

// A file below a root is no longer there as it was seen: gone, or its name
// now stands for a link, a folder or another file. The text is for the user.
class LocalFileChanged : public FerrolynException {
 public:
  using FerrolynException::FerrolynException;
};

// The segments of a path below a root, in the file system's encoding;
// none when a segment is empty, ".", ".." or holds a NUL, as those could
// not name something below the root.
std::optional<QList<QByteArray>> segmentsBelow(const QString& relative);

// Opens the folder `root` (which may itself be reached through links, as
// the user chose it) and from there each of `segments` without following a
// link, so that a folder swapped for a link cannot lead outside. With
// `create`, missing folders are made on the way, and each folder that got
// a new one is held open in `grown` (when given): the new entry is not on
// disk until that folder is synced. Raises
// std::filesystem::filesystem_error; ELOOP or ENOTDIR when a link or a file
// stands on the way.
UniqueFd openFolderBelow(const QString& root, const QList<QByteArray>& segments, bool create,
                         std::vector<UniqueFd>* grown = nullptr);

// A regular file below a root, open for reading: every read and every
// status goes to the one descriptor, never to the name again.
class ReadableFile {
 public:
  // Opens `relative` below `root` without following a link anywhere below
  // the root. When `expected` is given, the file must still be that one.
  // Raises LocalFileChanged when it is gone or its name now stands for a
  // link, a folder, another file or anything but a regular file, and
  // std::filesystem::filesystem_error when it cannot be read.
  static ReadableFile openBelow(const QString& root, const QString& relative, std::optional<FileIdentity> expected);

  int descriptor() const { return fd_.get(); }
  // "<root>/<relative>", for messages.
  const QString& path() const { return path_; }
  // The open file's own status; raises when it cannot be read.
  struct stat status() const;

 private:
  ReadableFile(UniqueFd fd, QString path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  QString path_;
};
