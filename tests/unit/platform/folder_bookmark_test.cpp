/*
 * Checks how a folder is remembered as path, device and inode, how that record turns into bytes
 * and back, and when it counts as stale. Tests of staleness and of refused folders work on real
 * files in a TempFolder; the layout and damage tests put bytes together by hand with bigEndian32
 * and bigEndian64, so what they expect does not depend on toData. Refused input must throw
 * FolderBookmarkError, and its description is compared as a whole.
 */
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/folder_bookmark.h"
#include "support/temp_folder.h"

namespace {

// A failed stat marks the test as failed but does not stop it: the struct starts zeroed, so the
// caller goes on with zeros rather than leftovers.
struct stat statusOf(const QString& path) {
  struct stat status {};
  EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0) << path.toStdString();
  return status;
}

// Most significant byte first on every host: 0x0102 becomes six zero bytes, then 01 02. The size
// is passed along because a QByteArray made from the bare pointer would end at the first zero.
QByteArray bigEndian64(std::uint64_t value) {
  char bytes[8];
  qToBigEndian(value, bytes);
  return QByteArray(bytes, 8);
}

QByteArray bigEndian32(std::uint32_t value) {
  char bytes[4];
  qToBigEndian(value, bytes);
  return QByteArray(bytes, 4);
}

TEST(FolderBookmarkTest, RecordRoundTripsItsPathDeviceAndInode) {
  // The last record holds the two highest 64-bit values, which would come back changed if a field
  // were narrowed on the way.
  const std::vector<FolderBookmark> records = {
      {QStringLiteral("/"), 0, 0},
      {QStringLiteral("/home/anna/Belege"), 2049, 131074},
      {QStringLiteral("/home/anna/Über uns (2024)"), 64769, 42},
      {QStringLiteral("/tmp/a b/ünï cødé ✓"), ~std::uint64_t{0}, ~std::uint64_t{0} - 1},
  };
  for (const FolderBookmark& record : records) {
    SCOPED_TRACE(record.path.toStdString());
    const FolderBookmark read = FolderBookmark::fromData(record.toData());
    EXPECT_EQ(read.path, record.path);
    EXPECT_EQ(read.device, record.device);
    EXPECT_EQ(read.inode, record.inode);
  }
}

TEST(FolderBookmarkTest, RecordLayoutIsMagicVersionDeviceInodeLengthPath) {
  // The set bytes of device and inode all differ, so swapped fields or a wrong byte order show up.
  const QByteArray data = FolderBookmark{QStringLiteral("/srv/Ä"), 0x0102, 0x0304}.toData();
  const QByteArray path = QFile::encodeName(QStringLiteral("/srv/Ä"));
  // The length counts encoded bytes, not characters: in UTF-8 this path has 6 characters but 7
  // bytes. Before it come 4 + 1 + 8 + 8 + 4 = 25 bytes.
  EXPECT_EQ(data, QByteArray("FRBM") + char(1) + bigEndian64(0x0102) + bigEndian64(0x0304) +
                      bigEndian32(std::uint32_t(path.size())) + path);
}

TEST(FolderBookmarkTest, BookmarkOfAFolderRecordsItsDeviceAndInode) {
  TempFolder temp;
  const QString folder = temp.file(QStringLiteral("Belege"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const FolderBookmark bookmark = FolderBookmark::ofFolder(folder);
  const struct stat status = statusOf(folder);
  EXPECT_EQ(bookmark.path, folder);
  EXPECT_EQ(bookmark.device, std::uint64_t(status.st_dev));
  EXPECT_EQ(bookmark.inode, std::uint64_t(status.st_ino));
  EXPECT_FALSE(bookmark.isStale());
}

TEST(FolderBookmarkTest, NoBookmarkForWhatIsNotAFolder) {
  TempFolder temp;
  temp.write(QStringLiteral("datei.txt"), "x");
  struct Case {
    QString path;
    int error;
  } cases[] = {
      {temp.file(QStringLiteral("fehlt")), ENOENT},
      {temp.file(QStringLiteral("datei.txt")), ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.toStdString());
    try {
      FolderBookmark::ofFolder(c.path);
      FAIL() << "expected a failure";
    } catch (const FolderBookmarkError& error) {
      // The system's wording depends on the locale, so it is looked up rather than spelled out.
      EXPECT_EQ(error.description(), QString::fromLocal8Bit(std::strerror(c.error)));
    }
  }
}

TEST(FolderBookmarkTest, StaleOnceTheFolderIsReplacedOrGone) {
  TempFolder temp;
  const QString folder = temp.file(QStringLiteral("Scans"));
  ASSERT_TRUE(QDir().mkpath(folder));
  // Taken through its bytes, so that staleness is judged from the stored fields alone.
  const FolderBookmark bookmark = FolderBookmark::fromData(FolderBookmark::ofFolder(folder).toData());
  ASSERT_FALSE(bookmark.isStale());

  // A new folder under the same path. The old one is kept elsewhere so that
  // the file system cannot hand its inode to the new one.
  ASSERT_TRUE(QDir().rename(folder, temp.file(QStringLiteral("Scans-alt"))));
  ASSERT_TRUE(QDir().mkpath(folder));
  EXPECT_TRUE(bookmark.isStale()) << "replaced by another folder";

  ASSERT_TRUE(QDir().rmdir(folder));
  EXPECT_TRUE(bookmark.isStale()) << "gone";

  temp.write(QStringLiteral("Scans"), "now a file");
  EXPECT_TRUE(bookmark.isStale()) << "a file where the folder was";

  // Moving the original folder back makes the bookmark good again.
  ASSERT_TRUE(QFile::remove(folder));
  // A rename within one file system keeps the inode, so the pair recorded at the start matches
  // again.
  ASSERT_TRUE(QDir().rename(temp.file(QStringLiteral("Scans-alt")), folder));
  EXPECT_FALSE(bookmark.isStale());
}

TEST(FolderBookmarkTest, DataThatIsNotOurRecordIsRefusedWithAReason) {
  // The 21 bytes before the path length: 4 of magic, 1 of version, 8 each of device and inode.
  // Below, mid(4) replaces the magic, mid(5) also the version, and left(12) stops after 7 of the 8
  // device bytes.
  const QByteArray header = QByteArray("FRBM") + char(1) + bigEndian64(1) + bigEndian64(2);
  const QString notOurs = QStringLiteral("Die Daten sind keine Ordnerfreigabe von Ferrolyn.");
  const QString damaged = QStringLiteral("Die gespeicherte Ordnerfreigabe ist beschädigt.");
  // The magic decides between the two reasons: data without it is not ours, data that has it but
  // breaks off or contradicts itself is damaged.
  struct Case {
    const char* name;
    QByteArray data;
    QString description;
  } cases[] = {
      {"empty", QByteArray(), notOurs},
      {"random bytes", QByteArray::fromHex("9f3ac1d2e4b50617283940aa"), notOurs},
      {"other magic", QByteArray("book") + header.mid(4) + bigEndian32(2) + "/a", notOurs},
      {"magic only", QByteArray("FRBM"), damaged},
      {"unknown version", QByteArray("FRBM") + char(2) + header.mid(5) + bigEndian32(2) + "/a",
       QStringLiteral("Die Ordnerfreigabe hat die unbekannte Version 2.")},
      {"cut in the header", header.left(12), damaged},
      {"path shorter than its length", header + bigEndian32(5) + "/a", damaged},
      {"path longer than its length", header + bigEndian32(1) + "/a", damaged},
      {"empty path", header + bigEndian32(0), damaged},
      {"relative path", header + bigEndian32(5) + "Scans", damaged},
      {"path with a NUL", header + bigEndian32(4) + QByteArray("/a\0b", 4), damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      FolderBookmark::fromData(c.data);
      FAIL() << "expected a failure";
    } catch (const FolderBookmarkError& error) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

}  // namespace
