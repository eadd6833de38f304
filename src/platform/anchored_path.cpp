/*
 * Opens folders and files below a root one segment at a time, each relative to the descriptor of
 * the folder before it, so that a link in place of a segment is refused instead of followed.
 * segmentsBelow() splits and checks the relative path, walkBelow() does the walk, and its two
 * callers turn a failure into an exception. ReadableFile::openBelow() reports a file that vanished
 * or was exchanged as LocalFileChanged and other errors as filesystem_error.
 */
#include "platform/anchored_path.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

[[noreturn]] void fail(const char* what, const QString& path, int error) {
  throw std::filesystem::filesystem_error(what, std::filesystem::path(QFile::encodeName(path).toStdString()),
                                          std::error_code(error, std::generic_category()));
}

QString joined(const QString& root, const QList<QByteArray>& segments, qsizetype count) {
  QString path = root;
  for (qsizetype i = 0; i < count; ++i) path += u'/' + QFile::decodeName(segments[i]);
  return path;
}

// The walk of openFolderBelow; on failure the errno and how many segments
// were reached.
struct Walk {
  UniqueFd folder;
  int error = 0;
  qsizetype reached = 0;
};

Walk walkBelow(const QString& root, const QList<QByteArray>& segments, bool create,
               std::vector<UniqueFd>* grown = nullptr) {
  Walk walk;
  // Opened without O_NOFOLLOW: the root itself may be a link, the segments below it may not.
  walk.folder = UniqueFd(::open(QFile::encodeName(root).constData(), kFolderFlags));
  if (walk.folder.get() < 0) {
    walk.error = errno;
    return walk;
  }
  for (const QByteArray& segment : segments) {
    // O_NOFOLLOW concerns only the last component of a path, which is why every segment gets an
    // openat of its own.
    UniqueFd next(::openat(walk.folder.get(), segment.constData(), kFolderFlags | O_NOFOLLOW));
    bool made = false;
    if (next.get() < 0 && errno == ENOENT && create) {
      made = ::mkdirat(walk.folder.get(), segment.constData(), 0777) == 0;
      // EEXIST means that someone else created the entry since the first attempt. It is opened
      // like an existing folder, and `made` stays false, so it does not count as grown.
      if (!made && errno != EEXIST) {
        walk.error = errno;
        return walk;
      }
      next = UniqueFd(::openat(walk.folder.get(), segment.constData(), kFolderFlags | O_NOFOLLOW));
    }
    if (next.get() < 0) {
      walk.error = errno;
      return walk;
    }
    // Hands over the parent, which gained the entry, not the new folder. This must happen before
    // the next line replaces walk.folder.
    if (made && grown) grown->push_back(std::move(walk.folder));
    walk.folder = std::move(next);
    ++walk.reached;
  }
  return walk;
}

LocalFileChanged gone() { return LocalFileChanged(QStringLiteral("Die lokale Datei wurde nicht gefunden.")); }

LocalFileChanged replaced(const QString& path) {
  return LocalFileChanged(QStringLiteral("Die lokale Datei %1 wurde seit dem Durchsuchen durch eine Verknüpfung, einen "
                                         "Ordner oder eine andere Datei ersetzt und wird in diesem Lauf übersprungen.")
                              .arg(path));
}

}  // namespace

UniqueFd::~UniqueFd() {
  // A negative value means that no descriptor is held.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<QList<QByteArray>> segmentsBelow(const QString& relative) {
  QList<QByteArray> segments;
  for (QStringView segment : QStringView(relative).split(u'/')) {
    // Refuses "/a", "a//b" and "a/" as well, and an empty text, which splits into one empty
    // segment. A returned list therefore has at least one entry, which openBelow() relies on when
    // it takes the last.
    if (segment.isEmpty() || segment == u"." || segment == u".." || segment.contains(QChar(u'\0'))) return std::nullopt;
    segments.append(QFile::encodeName(segment.toString()));
  }
  return segments;
}

UniqueFd openFolderBelow(const QString& root, const QList<QByteArray>& segments, bool create,
                         std::vector<UniqueFd>* grown) {
  Walk walk = walkBelow(root, segments, create, grown);
  if (walk.error != 0) fail("cannot open folder", joined(root, segments, walk.reached + 1), walk.error);
  return std::move(walk.folder);
}

ReadableFile ReadableFile::openBelow(const QString& root, const QString& relative, std::optional<FileIdentity> expected) {
  const QString path = root + u'/' + relative;
  std::optional<QList<QByteArray>> segments = segmentsBelow(relative);
  if (!segments) throw replaced(path);
  const QByteArray name = segments->takeLast();
  Walk walk = walkBelow(root, *segments, false);
  if (walk.error == ENOENT) throw gone();
  // A folder on the way that became a link or a file.
  if (walk.error == ELOOP || walk.error == ENOTDIR) throw replaced(path);
  if (walk.error != 0) fail("cannot open folder", joined(root, *segments, walk.reached + 1), walk.error);

  // Not blocking: a named pipe put in the file's place must not hold the run.
  UniqueFd fd(::openat(walk.folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) throw gone();
    // ELOOP is a link that O_NOFOLLOW refused; ENXIO is what opening a socket gives.
    if (errno == ELOOP || errno == ENXIO || errno == ENOTDIR) throw replaced(path);
    fail("cannot open file", path, errno);
  }
  ReadableFile file(std::move(fd), path);
  const struct stat status = file.status();
  // Asks the open descriptor, not the name, so the file checked is the one that will be read, even
  // if the name is given to another file meanwhile.
  if (!S_ISREG(status.st_mode) || (expected && FileIdentity::of(status) != *expected)) throw replaced(path);
  const int flags = ::fcntl(file.descriptor(), F_GETFL);
  // O_NONBLOCK was needed only for the open, so the caller gets a descriptor without it.
  if (flags < 0 || ::fcntl(file.descriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail("cannot open file", path, errno);
  return file;
}

struct stat ReadableFile::status() const {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) fail("cannot read file status", path_, errno);
  return status;
}
