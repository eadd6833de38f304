#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <vector>
#include <sys/stat.h>

#include "core/errors.h"
#include "platform/anchored_path.h"

// The written file could not be put in place and was discarded: something
// took the target's name meanwhile, or its folder left its place. What is
// there stays as it is. The text is for the user.
class AnchoredWriteRefused : public FerrolynException {
 public:
  using FerrolynException::FerrolynException;
};

// A new file below a root that replaces nothing: the bytes go into a hidden
// temporary file in the target's folder, reached from the root without
// following a link, and move to the target's name only if nothing is there.
// An unfinished write leaves no temporary file behind.
// ".<name>.<random>.part": a hidden name for content that is not complete
// or not decided on yet, never longer than a file name may be.
QString hiddenNameFor(const QString& fileName);

class AnchoredWrite {
 public:
  // Reaches the folder of `relativeTarget` ("a/b/name") from `root` segment
  // by segment without following a link, making missing folders. None when a
  // link or a file stands on the way, the path does not lead below the root,
  // or something already has the target's name. Raises
  // std::filesystem::filesystem_error when a folder cannot be opened or made.
  static std::optional<AnchoredWrite> open(const QString& root, const QString& relativeTarget);

  AnchoredWrite(AnchoredWrite&& other) noexcept = default;
  AnchoredWrite& operator=(AnchoredWrite&&) = delete;
  ~AnchoredWrite();

  // Appends to the temporary file, which the first call creates, and adds
  // the bytes to the file's digest. Raises std::filesystem::filesystem_error.
  void write(QByteArrayView bytes);
  // Writes at `offset` of the temporary file, past what write() appended;
  // the digest takes these bytes in with digestThrough(). Raises
  // std::filesystem::filesystem_error.
  void writeAt(qint64 offset, QByteArrayView bytes);
  // Reads the file back from the digest's end to `end` into the digest. May
  // run on another thread while writeAt() fills other parts of the file.
  void digestThrough(qint64 end);
  // Starts writing [offset, offset + length) to the disk without waiting
  // for it, so that commit() finds little left to sync.
  void startWriteBack(qint64 offset, qint64 length);
  // Drops what was written so far, if it was not committed.
  void discard();
  // Syncs the file and gives it the target's name, then syncs the folder
  // so that the name itself survives a crash, and grownFolders() (unless
  // leaveFolderSync()).
  // May run on a worker thread while nothing else touches this object.
  // Raises AnchoredWriteRefused (the file discarded) when the name was taken
  // or the folder is no longer where the root's path leads.
  void commit();
  // commit() leaves the folders unsynced: the caller syncs folder() and
  // grownFolders() itself before it relies on the new name, once for many
  // files in those folders.
  // The file's own content is still synced before it gets its name.
  void leaveFolderSync() { syncFolder_ = false; }
  // The target's folder, open for as long as this object lives.
  int folder() const { return folder_.get(); }
  // The folders in which open() made a missing folder on the way, held
  // open: the new folder's name is durable once its parent is synced,
  // which commit() does unless leaveFolderSync().
  const std::vector<UniqueFd>& grownFolders() const { return grown_; }

  // For a file commit() put in place under a name of the caller's, such as
  // a hidden one for content still to be compared. Each first checks that
  // the folder is still where the root's path leads and that the name still
  // stands for the written file, else raises AnchoredWriteRefused.
  // moveTo gives the file `name` in the same folder unless that name is
  // taken (false then); replace gives it `name` in place of what has it now;
  // remove deletes it. Raise std::filesystem::filesystem_error otherwise.
  bool moveTo(const QString& name);
  void replace(const QString& name);
  void remove();

  // The SHA-1 (lowercase hex) of exactly the bytes commit() put in place,
  // taken as they were written (what the digest missed is read back then).
  const QString& sha1() const { return sha1_; }

  // "<root>/<relativeTarget>".
  const QString& targetPath() const { return targetPath_; }
  // The status of the file as it was put in place; after commit().
  const struct stat& written() const { return written_; }

 private:
  AnchoredWrite(QString root, QList<QByteArray> way, QByteArray name, UniqueFd folder, QString targetPath,
                std::vector<UniqueFd> grown);
  void createTemporary();
  bool folderInPlace() const;
  void checkPlaced() const;
  void renamed(QByteArray name);
  void addToDigest(const char* data, qint64 length);
  void finishDigest();

  QString root_;
  QList<QByteArray> way_;  // the folders from the root to the target's
  QByteArray name_;
  UniqueFd folder_;
  std::vector<UniqueFd> grown_;
  QString targetPath_;
  QByteArray temporaryName_;  // empty until created, and again once gone
  UniqueFd temporary_;
  struct stat written_ {};
  struct DigestFree {
    void operator()(EVP_MD_CTX* context) const;
  };
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
  qint64 digested_ = 0;
  qint64 appended_ = 0;
  qint64 writtenBack_ = 0;
  bool syncFolder_ = true;
  QString sha1_;
};
