/*
 * Guards a folder with a non-blocking flock whose lifetime is tied to one open descriptor.
 * tryAcquire wraps the locked descriptor in a SyncLock, moves hand it on, and the last owner
 * closes it; -1 marks an object that owns nothing.
 */
#include "platform/sync_lock.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

std::optional<SyncLock> SyncLock::tryAcquire(const QString& folder) {
  const QByteArray path = QFile::encodeName(folder + u'/' + QString::fromLatin1(kFileName));
  // Close-on-exec: a program started meanwhile must not keep the lock.
  const int descriptor = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), path.toStdString());
  int result;
  do {
    result = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return SyncLock(descriptor);
  // Saved before close, which may overwrite errno. EWOULDBLOCK means another holder has the lock;
  // other errors are thrown.
  const int error = errno;
  ::close(descriptor);
  if (error == EWOULDBLOCK) return std::nullopt;
  throw std::system_error(error, std::generic_category(), path.toStdString());
}

SyncLock::SyncLock(SyncLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

SyncLock& SyncLock::operator=(SyncLock&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released before the other one is taken over.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

SyncLock::~SyncLock() {
  // Closing the only descriptor of the open file releases its flock.
  if (descriptor_ >= 0) ::close(descriptor_);
}
