/*
 * Builds a new file under a hidden temporary name in a folder held open by descriptor, and gives
 * it its final name only at commit. open() pins the folder, write() and writeAt() fill the
 * temporary file, and commit() syncs, hashes, rechecks the folder and moves the file. The digest
 * runs in file order: digested_ marks how far it has come, and digestThrough() reads back what it
 * still lacks. moveTo(), replace() and remove() rely on the status commit() recorded, so they come
 * after it.
 */
#include "platform/anchored_write.h"

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <new>
#include <vector>

namespace {

// Write-back is started after this many new bytes: large enough to keep
// the disk's requests big, small enough that the final sync is short.
constexpr qint64 kWriteBackStep = 8 * 1024 * 1024;
constexpr std::size_t kDigestReadChunk = 1024 * 1024;

[[noreturn]] void fail(const char* what, const QString& path, int error) {
  throw std::filesystem::filesystem_error(what, std::filesystem::path(QFile::encodeName(path).toStdString()),
                                          std::error_code(error, std::generic_category()));
}

QString randomSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a temporary file name");
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex());
}

// ".<name>.<random>.part", never longer than a file name may be: a long
// name is shortened (by whole characters), the random part always stays.
QByteArray temporaryNameFor(const QByteArray& name) {
  const QString suffix = u'.' + randomSuffix() + QStringLiteral(".part");
  // The suffix takes 22 bytes: a dot, 16 hex digits and ".part". With a NAME_MAX of 255 and one
  // byte for the leading dot, 232 bytes remain for the visible name.
  const qsizetype room = NAME_MAX - 1 - QFile::encodeName(suffix).size();
  QString visible = QFile::decodeName(name);
  // The limit counts encoded bytes while chop() counts UTF-16 units, so the length is measured
  // anew after each cut. A surrogate pair goes as a whole, since half of one is no character.
  while (QFile::encodeName(visible).size() > room) {
    visible.chop(visible.size() >= 2 && visible.at(visible.size() - 1).isLowSurrogate() ? 2 : 1);
  }
  return QFile::encodeName(u'.' + visible + suffix);
}

// Moves `from` to `to` in one folder unless `to` exists; false with errno
// EEXIST when it does.
bool moveWithoutReplacing(int folder, const char* from, const char* to) {
#ifdef __linux__
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return true;
  // Only these two codes are taken to mean that the flag is not supported; others, EEXIST among
  // them, stay in errno for the caller.
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  // A system or file system without the flag: a hard link never replaces either.
  if (::linkat(folder, from, folder, to, 0) != 0) return false;
  ::unlinkat(folder, from, 0);
  return true;
}

}  // namespace

QString hiddenNameFor(const QString& fileName) { return QFile::decodeName(temporaryNameFor(QFile::encodeName(fileName))); }

std::optional<AnchoredWrite> AnchoredWrite::open(const QString& root, const QString& relativeTarget) {
  std::optional<QList<QByteArray>> way = segmentsBelow(relativeTarget);
  if (!way) return std::nullopt;
  QByteArray name = way->takeLast();
  UniqueFd folder;
  std::vector<UniqueFd> grown;
  try {
    // Missing folders are made before the target's name is checked, so they stay even when the
    // result is none.
    folder = openFolderBelow(root, *way, true, &grown);
  } catch (const std::filesystem::filesystem_error& error) {
    const int code = error.code().value();
    if (code == ELOOP || code == ENOTDIR) return std::nullopt;
    throw;
  }
  struct stat status {};
  // As links are not followed, even a dangling link counts as having the name. This is only an
  // early answer: the name can be taken later, and commit() decides.
  if (::fstatat(folder.get(), name.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  const QString targetPath = root + u'/' + relativeTarget;
  if (errno != ENOENT) fail("cannot read file status", targetPath, errno);
  return AnchoredWrite(root, std::move(*way), std::move(name), std::move(folder), targetPath, std::move(grown));
}

AnchoredWrite::AnchoredWrite(QString root, QList<QByteArray> way, QByteArray name, UniqueFd folder, QString targetPath,
                             std::vector<UniqueFd> grown)
    : root_(std::move(root)),
      way_(std::move(way)),
      name_(std::move(name)),
      folder_(std::move(folder)),
      grown_(std::move(grown)),
      targetPath_(std::move(targetPath)) {}

AnchoredWrite::~AnchoredWrite() { discard(); }

// Does nothing while temporaryName_ is empty, as it is before the first write and after a
// successful commit(), so the destructor leaves a finished file alone.
void AnchoredWrite::discard() {
  temporary_ = UniqueFd();
  if (temporaryName_.isEmpty()) return;
  ::unlinkat(folder_.get(), temporaryName_.constData(), 0);
  temporaryName_.clear();
}

void AnchoredWrite::DigestFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

void AnchoredWrite::createTemporary() {
  const QByteArray name = temporaryNameFor(name_);
  // O_EXCL makes an existing name fail instead of being opened, and the file is readable because
  // digestThrough() reads it back.
  UniqueFd fd(::openat(folder_.get(), name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) fail("cannot create file", targetPath_.section(u'/', 0, -2) + u'/' + QFile::decodeName(name), errno);
  temporary_ = std::move(fd);
  // Set only after the file was created, so discard() does not unlink a file made by someone else,
  // and before the digest is set up, so a failure there still gets the file removed.
  temporaryName_ = name;
  digest_.reset(EVP_MD_CTX_new());
  if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha1(), nullptr) != 1) throw std::bad_alloc();
  digested_ = appended_ = writtenBack_ = 0;
}

void AnchoredWrite::addToDigest(const char* data, qint64 length) {
  if (EVP_DigestUpdate(digest_.get(), data, static_cast<std::size_t>(length)) != 1) throw std::bad_alloc();
  digested_ += length;
}

void AnchoredWrite::finishDigest() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest_.get(), bytes, &length) != 1) throw std::bad_alloc();
  sha1_ = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length)).toHex());
}

void AnchoredWrite::write(QByteArrayView bytes) {
  if (temporaryName_.isEmpty()) createTemporary();
  // SHA-1 takes bytes in file order, so they go in directly only while the digest ends exactly
  // where this append begins.
  if (digested_ == appended_) addToDigest(bytes.data(), bytes.size());
  appended_ += bytes.size();
  const char* data = bytes.data();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(temporary_.get(), data, static_cast<std::size_t>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", targetPath_, errno);
    }
    data += n;
    left -= n;
  }
  // With appends of 3 MiB, the third reaches 9 MiB and starts write-back for all nine; the next
  // start comes at 18 MiB.
  if (appended_ - writtenBack_ >= kWriteBackStep) {
    startWriteBack(writtenBack_, appended_ - writtenBack_);
    writtenBack_ = appended_;
  }
}

// Leaves appended_ and digested_ alone, and pwrite() does not move the file position, so the next
// write() still continues where the last append ended.
void AnchoredWrite::writeAt(qint64 offset, QByteArrayView bytes) {
  if (temporaryName_.isEmpty()) createTemporary();
  const char* data = bytes.data();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(temporary_.get(), data, static_cast<std::size_t>(left), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write file", targetPath_, errno);
    }
    data += n;
    left -= n;
    offset += n;
  }
}

// Each call goes on where the digest last ended, and an `end` already reached costs nothing. The
// bytes up to `end` must be final before the call, because the digest cannot take them a second
// time.
void AnchoredWrite::digestThrough(qint64 end) {
  if (digested_ >= end) return;
  // No larger than what is left: a whole MiB zeroed for a file of a few KiB
  // cost more than the file, once per download.
  std::vector<char> chunk(static_cast<std::size_t>(std::min<qint64>(end - digested_, kDigestReadChunk)));
  while (digested_ < end) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<qint64>(end - digested_, kDigestReadChunk));
    const ssize_t n = ::pread(temporary_.get(), chunk.data(), wanted, digested_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot read file", targetPath_, errno);
    // The file is shorter than `end`; without this the loop would not finish, as digested_ no
    // longer grows.
    if (n == 0) fail("cannot read file", targetPath_, EIO);
    addToDigest(chunk.data(), n);
  }
}

// Without it the kernel writes a big download back only when memory runs
// short or after half a minute, and commit()'s fsync waits for all of it.
void AnchoredWrite::startWriteBack(qint64 offset, qint64 length) {
#ifdef __linux__
  if (temporary_.get() >= 0) ::sync_file_range(temporary_.get(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

void AnchoredWrite::commit() {
  // When nothing was written, an empty file is still created and put in place.
  if (temporaryName_.isEmpty()) createTemporary();
  // The content must be on disk before the file gets its name, or a crash could leave the name on
  // an incomplete file.
  if (::fsync(temporary_.get()) != 0) fail("cannot sync file to disk", targetPath_, errno);
  // The size sets how far the digest must go; device and inode later tell checkPlaced() whether a
  // name still means this file.
  if (::fstat(temporary_.get(), &written_) != 0) fail("cannot read file status", targetPath_, errno);
  digestThrough(written_.st_size);
  finishDigest();
  temporary_ = UniqueFd();

  const bool inPlace = folderInPlace();
  if (!inPlace) {
    discard();
    throw AnchoredWriteRefused(QStringLiteral("Der Ordner von %1 wurde während des Downloads verschoben oder ersetzt; "
                                              "die Datei wird in diesem Lauf übersprungen.")
                                   .arg(targetPath_));
  }
  if (!moveWithoutReplacing(folder_.get(), temporaryName_.constData(), name_.constData())) {
    // discard() makes system calls that may change errno, so it is saved first.
    const int error = errno;
    discard();
    if (error == EEXIST) {
      throw AnchoredWriteRefused(QStringLiteral("%1 ist während des Downloads entstanden und bleibt unverändert; "
                                                "die Datei wird in diesem Lauf übersprungen.")
                                     .arg(targetPath_));
    }
    fail("cannot move file into place", targetPath_, error);
  }
  temporaryName_.clear();
  // Makes the new name itself durable, and the names of the folders made
  // for it; the file is complete either way.
  if (!syncFolder_) return;
  ::fsync(folder_.get());
  for (const UniqueFd& grown : grown_) ::fsync(grown.get());
}

// The folder must still be the one the root's path leads to: one moved away
// (and a link put in its place) would take the file elsewhere.
bool AnchoredWrite::folderInPlace() const {
  // Walks the path again without creating anything and compares the folder found with the one held
  // open. A failure on the way counts as not in place.
  try {
    const UniqueFd now = openFolderBelow(root_, way_, false);
    struct stat held {};
    struct stat found {};
    return ::fstat(folder_.get(), &held) == 0 && ::fstat(now.get(), &found) == 0 &&
           FileIdentity::of(held) == FileIdentity::of(found);
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

// A rename or hard link keeps the inode, so the identity recorded by commit() still matches after
// moveTo() or replace().
void AnchoredWrite::checkPlaced() const {
  struct stat status {};
  if (folderInPlace() && ::fstatat(folder_.get(), name_.constData(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      FileIdentity::of(status) == FileIdentity::of(written_)) {
    return;
  }
  throw AnchoredWriteRefused(
      QStringLiteral("%1 wurde während des Downloads verschoben oder ersetzt; die Datei wird in diesem Lauf übersprungen.")
          .arg(targetPath_));
}

// Keeps name_ in step with the disk, so a later checkPlaced() looks up the new name. Only the last
// segment of the path changes: "/r/a/old" becomes "/r/a/new".
void AnchoredWrite::renamed(QByteArray name) {
  name_ = std::move(name);
  targetPath_ = targetPath_.section(u'/', 0, -2) + u'/' + QFile::decodeName(name_);
  ::fsync(folder_.get());
}

bool AnchoredWrite::moveTo(const QString& name) {
  checkPlaced();
  const QByteArray to = QFile::encodeName(name);
  if (!moveWithoutReplacing(folder_.get(), name_.constData(), to.constData())) {
    if (errno == EEXIST) return false;
    fail("cannot move file", targetPath_, errno);
  }
  renamed(to);
  return true;
}

void AnchoredWrite::replace(const QString& name) {
  checkPlaced();
  const QByteArray to = QFile::encodeName(name);
  if (::renameat(folder_.get(), name_.constData(), folder_.get(), to.constData()) != 0) {
    fail("cannot replace file", targetPath_, errno);
  }
  renamed(to);
}

void AnchoredWrite::remove() {
  checkPlaced();
  if (::unlinkat(folder_.get(), name_.constData(), 0) != 0) fail("cannot remove file", targetPath_, errno);
}
