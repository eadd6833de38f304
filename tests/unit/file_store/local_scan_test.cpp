/*
 * Lays out small folder trees in a temporary folder, scans them with the store and compares the
 * cloud paths, records and reports that come back. Tests that only need the records go through the
 * fixture's scan(), while those about skipped entries and unlisted folders call _scanLocalTree and
 * look into the LocalScan. runSync gives the result of a call or lets its exception through, so
 * failures are caught in the test itself. The last tests turn to the content hash and to stopping.
 * Folder permissions and the descriptor limit are changed for a while in some tests and have to be
 * put back before the next step relies on them.
 */
#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "core/spawn.h"
#include "core/stop.h"
#include "services/ferrolyn_file_store.h"
#include "support/anchored_files.h"
#include "support/ferrolyn_file_printer.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// encodeName turns the text into the bytes the file system uses, so names outside ASCII reach
// std::filesystem unchanged.
fs::path native(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

QStringList cloudPaths(const QList<FerrolynFile>& files) {
  QStringList paths;
  for (const FerrolynFile& f : files) paths.append(f.relativePath());
  return paths;
}

// A LocalScan is read by index through size() and cloudPath(), so it needs its own overload beside
// the one for record lists.
QStringList cloudPaths(const LocalScan& scan) {
  QStringList paths;
  for (qsizetype i = 0; i < scan.size(); ++i) paths.append(scan.cloudPath(i));
  return paths;
}

// Gives a folder back its permissions so that the temporary folder can be removed.
class LockedFolder {
 public:
  // The folder is locked as soon as the object exists, so its content has to be written before.
  explicit LockedFolder(QString path) : path_(std::move(path)) { fs::permissions(native(path_), fs::perms::none); }
  // A local object in a test body is destroyed before the fixture's members, so the folder is open
  // again when TempFolder removes the tree, even if an assertion leaves the test early.
  ~LockedFolder() { fs::permissions(native(path_), fs::perms::owner_all); }

 private:
  QString path_;
};

class LocalScanTest : public ::testing::Test {
 protected:
  QList<FerrolynFile> scan(const QString& root, const QString& prefix = QString()) {
    return runSync(store._scanLocalFiles(root, prefix));
  }

  // Members are destroyed in reverse order, so the store goes first and the folder it scanned
  // after it.
  TempFolder folder;
  FerrolynFileStore store{nullptr};
};

TEST_F(LocalScanTest, LeavesOutHiddenTemporaryEmptyAndLinkedEntries) {
  // Only Report.PDF may remain of these. The mixed cases show that the temporary endings and
  // Thumbs.db are matched without regard to case, and v.tmp.part that the last ending counts.
  for (const char* name : {"Report.PDF", ".hidden", ".DS_Store", "Thumbs.db", "THUMBS.DB", "x.TMP", "y.part",
                           "z.crdownload", "w.Temp", "v.tmp.part", "sub/.hidden2", "sub/a.CrDownload"}) {
    folder.write(QString::fromUtf8(name), "content");
  }
  folder.write(QStringLiteral("e.txt"), QByteArray());
  folder.write(QStringLiteral("elsewhere/target.txt"), "linked");
  // The links point to a file, a folder and nothing. If linkdir were followed, target.txt would be
  // listed a second time under linkdir/.
  fs::create_symlink(native(folder.file(QStringLiteral("elsewhere/target.txt"))), native(folder.file("link.txt")));
  fs::create_symlink(native(folder.file(QStringLiteral("elsewhere"))), native(folder.file("linkdir")));
  fs::create_symlink(native(folder.file(QStringLiteral("missing"))), native(folder.file("dangling.txt")));
  // A pipe is neither a file nor a folder. Opening one for reading can block until a writer comes,
  // so the walk has to pass it by.
  ASSERT_EQ(::mkfifo(QFile::encodeName(folder.file(QStringLiteral("pipe"))).constData(), 0600), 0);

  // The joined text fixes the whole list and its order: "R" (0x52) sorts before "e" (0x65).
  EXPECT_EQ(cloudPaths(scan(folder.path())).join(u',').toStdString(), "Report.PDF,elsewhere/target.txt");
}

TEST_F(LocalScanTest, BuildsTheRecordFromTheFileAndTheCloudPrefix) {
  folder.write(QStringLiteral("trip/a.jpg"), "jpeg bytes");
  // Set after the write, since writing the content would change the modification time again.
  folder.setModified(QStringLiteral("trip/a.jpg"), 1709647629123);
  folder.write(QStringLiteral("notes"), "n");

  const QList<FerrolynFile> files = scan(folder.path(), QStringLiteral("Photos/2024"));
  ASSERT_EQ(files.size(), 2);
  // "notes" sorts before "trip/a.jpg", so the picture is the second record although it was written
  // first.
  const FerrolynFile::Fields& a = files[1].fields();
  EXPECT_EQ(a.relativePath.toStdString(), "Photos/2024/trip/a.jpg");
  // Spelled out so that a change in how ids are derived shows here. A value computed by the store
  // would simply change along with it.
  EXPECT_EQ(a.id.toStdString(), "610d9dc7df29566c99e4251d93d13ed7e8f42cde");
  EXPECT_EQ(a.name.toStdString(), "a.jpg");
  EXPECT_EQ(a.localPath, folder.file(QStringLiteral("trip/a.jpg")));
  EXPECT_EQ(a.sizeBytes, 10);
  EXPECT_EQ(a.modifiedAt, DateTime::fromMilliseconds(1709647629123, false));
  // The content is plain text, so the type can only come from the ending of the name.
  EXPECT_EQ(a.mimeType, QStringLiteral("image/jpeg"));
  EXPECT_EQ(a.cloudFileId, std::nullopt);
  EXPECT_EQ(a.cloudSizeBytes, 0);
  EXPECT_EQ(a.cloudUpdatedAt, std::nullopt);
  EXPECT_FALSE(a.isOnlineOnly);

  EXPECT_EQ(files[0].relativePath().toStdString(), "Photos/2024/notes");
  // Without an ending the general type is used, though the content is a readable letter: the
  // content is not looked at.
  EXPECT_EQ(files[0].mimeType(), QStringLiteral("application/octet-stream"));
}

TEST_F(LocalScanTest, EmptyPrefixGivesThePathBelowTheRootAndTheRootIsNormalised) {
  folder.write(QStringLiteral("Sync/Docs/brief.txt"), "x");
  // Doubled slash, "." and ".." all resolve to the folder Sync. Were the root used as it stands,
  // its extra parts would turn up in the local path or spoil the cut that leaves the cloud path.
  const QString messyRoot = folder.path() + QStringLiteral("//Sync/./Docs/../");
  const QList<FerrolynFile> files = scan(messyRoot);
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].relativePath().toStdString(), "Docs/brief.txt");
  EXPECT_EQ(files[0].localPath(), folder.file(QStringLiteral("Sync/Docs/brief.txt")));
  // With no prefix the id is made from the path below the root alone, without the root or a
  // leading slash.
  EXPECT_EQ(files[0].id(), FerrolynFileStore::_stableId(QStringLiteral("Docs/brief.txt")));
}

TEST_F(LocalScanTest, FilesInsideHiddenFoldersAreListed) {
  folder.write(QStringLiteral(".git/config"), "[core]");
  folder.write(QStringLiteral(".git/.keep"), "x");
  // The dot rule applies to the file's own name, not to the folders above it: config is listed and
  // .keep is not.
  EXPECT_EQ(cloudPaths(scan(folder.path())).join(u',').toStdString(), ".git/config");
}

TEST_F(LocalScanTest, SortsByUtf16CodeUnits) {
  const QString fullwidth = QStringLiteral("\uFF5E.txt");
  // The emoji is U+1F600, in UTF-16 the pair D83D DE00. D83D is below FF5E, so it comes before the
  // fullwidth character.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80.txt");
  for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("B.txt"), fullwidth, emoji,
                              QStringLiteral("a/z.txt"), QStringLiteral("a b.txt")}) {
    folder.write(name, "x");
  }
  // UTF-8 byte order would put U+FF5E (EF BD 9E) before U+1F600 (F0 9F 98 80).
  const QStringList expected = {"B.txt", "a b.txt", "a.txt", "a/z.txt", emoji, fullwidth};
  // The names starting with "a" are ordered by their second character: space (0x20), full stop
  // (0x2E), slash (0x2F). The slash is compared like any other character, so a folder's files do
  // not come as a block before or after its neighbours.
  EXPECT_EQ(cloudPaths(scan(folder.path())), expected);
}

TEST_F(LocalScanTest, FilesSharingACloudPathComeInTheOrderOfTheirLocalPaths) {
  // A backslash is an ordinary character in a Linux file name, but the cloud path turns it into a
  // slash. Both files end up as "a/b", and neither may be dropped.
  folder.write(QStringLiteral("a\\b"), "backslash");
  folder.write(QStringLiteral("a/b"), "folder");
  const QList<FerrolynFile> files = scan(folder.path());
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(cloudPaths(files), (QStringList{"a/b", "a/b"}));
  // The local paths break the tie: slash (0x2F) sorts before backslash (0x5C).
  EXPECT_EQ(files[0].localPath(), folder.file(QStringLiteral("a/b")));
  EXPECT_EQ(files[1].localPath(), folder.file(QStringLiteral("a\\b")));
}

TEST_F(LocalScanTest, UnreadableSubfolderIsLeftOutAndNamed) {
  if (runningWithFileAccessOverride()) {
    GTEST_SKIP() << "running as root: every folder is readable, so a permission error cannot be arranged";
  }
  folder.write(QStringLiteral("ok.txt"), "x");
  folder.write(QStringLiteral("locked/inside.txt"), "x");
  LockedFolder locked(folder.file(QStringLiteral("locked")));
  const LocalScan result = runSync(store._scanLocalTree(folder.path(), QStringLiteral("P")));
  EXPECT_EQ(cloudPaths(result), QStringList{QStringLiteral("P/ok.txt")});
  // The folder is named in unlistedFolders with both of its paths, so its files can be told from
  // files that are gone. The scan itself still succeeds.
  ASSERT_EQ(result.unlistedFolders.size(), 1);
  EXPECT_EQ(result.unlistedFolders[0].localPath, folder.file(QStringLiteral("locked")));
  EXPECT_EQ(result.unlistedFolders[0].cloudPath, QStringLiteral("P/locked"));
  ASSERT_EQ(result.skipped.size(), 1);
  EXPECT_TRUE(result.skipped[0].message.contains(folder.file(QStringLiteral("locked")))) << result.skipped[0].message.toStdString();
  EXPECT_TRUE(result.skipped[0].message.contains(QStringLiteral("Permission denied"))) << result.skipped[0].message.toStdString();
}

// Out of descriptors, the walk cannot open a deeper folder: the same as a
// folder it may not read, and arrangeable for root too.
TEST_F(LocalScanTest, FolderThatCannotBeOpenedIsLeftOutAndTheRestIsScanned) {
  folder.write(QStringLiteral("a.txt"), "x");
  folder.write(QStringLiteral("deep/b.txt"), "x");
  folder.write(QStringLiteral("deep/deeper/c.txt"), "x");
  folder.write(QStringLiteral("z.txt"), "x");
  store._mimeTypeFor(QStringLiteral("x.txt"));  // loads the MIME data before descriptors run short
  // The scan's worker thread takes descriptors of its own when it starts.
  runSync(store._scanLocalTree(folder.path(), QString()));
  // New descriptors take the lowest free numbers, and the limit bounds the
  // number: leave exactly two below it, for the root and "deep".
  int secondFree = -1;
  // F_GETFD fails with EBADF on a number that is not open, so the loop finds the second free one.
  // With 0 to 5 and 7 open, 6 is the first and 8 the second.
  for (int fd = 0, free = 0; secondFree < 0; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free == 2) secondFree = fd;
  }
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Starting from a copy keeps the hard limit, so the soft limit can be raised again afterwards
  // without special rights.
  rlimit tight = before;
  // The limit is one above the highest number allowed. If 8 is the second free number, a limit of
  // 9 leaves just 6 and 8.
  tight.rlim_cur = static_cast<rlim_t>(secondFree + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The result is kept outside the try block and an exception is swallowed, so the old limit is
  // back before an assertion can leave the test. An empty result then reports the failure.
  std::optional<LocalScan> result;
  try {
    result = runSync(store._scanLocalTree(folder.path(), QString()));
  } catch (...) {
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(result.has_value());
  // A thread of the worker pool may hold one more descriptor for a moment:
  // then "deep" is the folder left out, else "deep/deeper".
  ASSERT_EQ(result->unlistedFolders.size(), 1);
  const QString unlisted = result->unlistedFolders[0].cloudPath;
  ASSERT_TRUE(unlisted == QStringLiteral("deep/deeper") || unlisted == QStringLiteral("deep")) << unlisted.toStdString();
  QStringList outside;
  for (const char* path : {"a.txt", "deep/b.txt", "deep/deeper/c.txt", "z.txt"}) {
    // The added slash keeps the match to whole folder names. If "deep/deeper" was left out, a.txt,
    // deep/b.txt and z.txt are expected; if "deep" was, only a.txt and z.txt.
    if (!QString::fromLatin1(path).startsWith(unlisted + u'/')) outside << QString::fromLatin1(path);
  }
  EXPECT_EQ(cloudPaths(*result), outside);
  ASSERT_EQ(result->skipped.size(), 1);
  EXPECT_EQ(result->skipped[0].path, unlisted);
}

TEST_F(LocalScanTest, NamesThatAreNotUtf8AreLeftOutWithTheirBytesShown) {
  folder.write(QStringLiteral("ok.txt"), "x");
  folder.write(QStringLiteral("Sub/keep.txt"), "x");
  const QByteArray sub = QFile::encodeName(folder.file(QStringLiteral("Sub")));
  // Uses the system calls directly because the broken names are raw bytes that must not pass
  // through a QString. A failed ASSERT inside leaves only this lambda, not the test.
  const auto create = [](const QByteArray& path) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  };
  create(sub + "/a\xff.txt");
  // A folder with a bad name is reported once, not per file inside.
  const QByteArray badFolder = QFile::encodeName(folder.path()) + "/f\xc3\x28";
  ASSERT_EQ(::mkdir(badFolder.constData(), 0755), 0);
  create(badFolder + "/one.txt");
  create(badFolder + "/two.txt");
  const LocalScan result = runSync(store._scanLocalTree(folder.path(), QStringLiteral("P")));
  EXPECT_EQ(cloudPaths(result), (QStringList{QStringLiteral("P/Sub/keep.txt"), QStringLiteral("P/ok.txt")}));
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const FerrolynSkippedFile& file : result.skipped) skipped.emplace_back(file.path.toStdString(), file.message.toStdString());
  // Sorted so that the check does not depend on the order in which the walk meets the two names.
  std::sort(skipped.begin(), skipped.end());
  const std::string root = folder.path().toStdString();
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {"P/Sub/a\\xFF.txt", "Der Name ist kein gültiges UTF-8 und wird übersprungen: „a\\xFF.txt“ in " + root + "/Sub"},
                         {"P/f\\xC3(", "Der Name ist kein gültiges UTF-8 und wird übersprungen: „f\\xC3(“ in " + root},
                     }));
}

TEST_F(LocalScanTest, MissingRootFails) {
  // Unlike an unreadable subfolder, which is only reported, a missing root ends the scan with an
  // exception. An empty result could be taken for a folder whose files were all deleted.
  try {
    scan(folder.file(QStringLiteral("nowhere")));
    FAIL() << "a missing root must fail";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
}

TEST_F(LocalScanTest, ContentHashMatchesKnownDigests) {
  QByteArray big;
  // The text runs "0 7919 15838 " and so on without repeating, so a chunk that was lost, doubled
  // or swapped would change the digest.
  for (int i = 0; big.size() < 700'000; ++i) big += QByteArray::number(i * 7919) + ' ';  // spans several read chunks
  struct Case {
    const char* name;
    QByteArray content;
    std::string expected;
  };
  // The first two digests are fixed values for SHA-1. The longer contents are checked against Qt's
  // hash of the whole array at once, which does not depend on how the file is cut into chunks.
  const Case cases[] = {
      {"empty", QByteArray(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", QByteArray("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"page", big.left(4096), QCryptographicHash::hash(big.left(4096), QCryptographicHash::Sha1).toHex().toStdString()},
      {"big", big, QCryptographicHash::hash(big, QCryptographicHash::Sha1).toHex().toStdString()},
  };
  for (const auto& c : cases) {
    const QString path = folder.write(QString::fromUtf8(c.name), c.content);
    EXPECT_EQ(runSync(FerrolynFileStore::_contentHash(readableAt(path))).toStdString(), c.expected) << c.name;
  }
}

TEST_F(LocalScanTest, ContentHashPassesReadingErrorsOn) {
  folder.write(QStringLiteral("dir/x"), "x");
  struct Case {
    QString path;
    const char* text;
  };
  for (const Case& c : {Case{folder.file(QStringLiteral("gone.txt")), "Die lokale Datei wurde nicht gefunden."},
                        Case{folder.file(QStringLiteral("dir")), "ersetzt"}}) {
    try {
      runSync(FerrolynFileStore::_contentHash(readableAt(c.path)));
      // ADD_FAILURE records the error and goes on, so the second case still runs when the first
      // one fails.
      ADD_FAILURE() << "reading " << c.path.toStdString() << " must fail";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
}

// Digest and walk run off the loop and give up on a stop.
TEST_F(LocalScanTest, AStoppedDigestOrScanRaisesStopped) {
  const QString path = folder.write(QStringLiteral("tree/big.bin"), QByteArray(4 * 1024 * 1024, 'b'));
  std::stop_source stop;
  // The stop is requested before either call starts, so the outcome does not depend on how fast
  // the 4 MiB are read.
  stop.request_stop();
  EXPECT_THROW(runSync(FerrolynFileStore::_contentHash(readableAt(path), stop.get_token())), Stopped);
  FerrolynFileStore store{nullptr};
  EXPECT_THROW(runSync(store._scanLocalTree(folder.file(QStringLiteral("tree")), QString(), stop.get_token())), Stopped);
}

}  // namespace
