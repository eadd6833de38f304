#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "core/spawn.h"
#include "services/ferrolyn_file_store.h"
#include "support/ferrolyn_file_printer.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

fs::path native(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }

QStringList cloudPaths(const QList<FerrolynFile>& files) {
  QStringList paths;
  for (const FerrolynFile& f : files) paths.append(f.relativePath());
  return paths;
}

// Gives a folder back its permissions so that the temporary folder can be removed.
class LockedFolder {
 public:
  explicit LockedFolder(QString path) : path_(std::move(path)) { fs::permissions(native(path_), fs::perms::none); }
  ~LockedFolder() { fs::permissions(native(path_), fs::perms::owner_all); }

 private:
  QString path_;
};

class LocalScanTest : public ::testing::Test {
 protected:
  QList<FerrolynFile> scan(const QString& root, const QString& prefix = QString()) {
    return runSync(store._scanLocalFiles(root, prefix));
  }

  TempFolder folder;
  FerrolynFileStore store{nullptr};
};

TEST_F(LocalScanTest, LeavesOutHiddenTemporaryEmptyAndLinkedEntries) {
  for (const char* name : {"Report.PDF", ".hidden", ".DS_Store", "Thumbs.db", "THUMBS.DB", "x.TMP", "y.part",
                           "z.crdownload", "w.Temp", "v.tmp.part", "sub/.hidden2", "sub/a.CrDownload"}) {
    folder.write(QString::fromUtf8(name), "content");
  }
  folder.write(QStringLiteral("e.txt"), QByteArray());
  folder.write(QStringLiteral("elsewhere/target.txt"), "linked");
  fs::create_symlink(native(folder.file(QStringLiteral("elsewhere/target.txt"))), native(folder.file("link.txt")));
  fs::create_symlink(native(folder.file(QStringLiteral("elsewhere"))), native(folder.file("linkdir")));
  fs::create_symlink(native(folder.file(QStringLiteral("missing"))), native(folder.file("dangling.txt")));
  ASSERT_EQ(::mkfifo(QFile::encodeName(folder.file(QStringLiteral("pipe"))).constData(), 0600), 0);

  EXPECT_EQ(cloudPaths(scan(folder.path())).join(u',').toStdString(), "Report.PDF,elsewhere/target.txt");
}

TEST_F(LocalScanTest, BuildsTheRecordFromTheFileAndTheCloudPrefix) {
  folder.write(QStringLiteral("trip/a.jpg"), "jpeg bytes");
  folder.setModified(QStringLiteral("trip/a.jpg"), 1709647629123);
  folder.write(QStringLiteral("notes"), "n");

  const QList<FerrolynFile> files = scan(folder.path(), QStringLiteral("Photos/2024"));
  ASSERT_EQ(files.size(), 2);
  const FerrolynFile::Fields& a = files[1].fields();
  EXPECT_EQ(a.relativePath.toStdString(), "Photos/2024/trip/a.jpg");
  EXPECT_EQ(a.id.toStdString(), "610d9dc7df29566c99e4251d93d13ed7e8f42cde");
  EXPECT_EQ(a.name.toStdString(), "a.jpg");
  EXPECT_EQ(a.localPath, folder.file(QStringLiteral("trip/a.jpg")));
  EXPECT_EQ(a.sizeBytes, 10);
  EXPECT_EQ(a.modifiedAt, DateTime::fromMilliseconds(1709647629123, false));
  EXPECT_EQ(a.mimeType, QStringLiteral("image/jpeg"));
  EXPECT_EQ(a.cloudFileId, std::nullopt);
  EXPECT_EQ(a.cloudSizeBytes, 0);
  EXPECT_EQ(a.cloudUpdatedAt, std::nullopt);
  EXPECT_FALSE(a.isOnlineOnly);

  EXPECT_EQ(files[0].relativePath().toStdString(), "Photos/2024/notes");
  EXPECT_EQ(files[0].mimeType(), QStringLiteral("application/octet-stream"));
}

TEST_F(LocalScanTest, EmptyPrefixGivesThePathBelowTheRootAndTheRootIsNormalised) {
  folder.write(QStringLiteral("Sync/Docs/brief.txt"), "x");
  const QString messyRoot = folder.path() + QStringLiteral("//Sync/./Docs/../");
  const QList<FerrolynFile> files = scan(messyRoot);
  ASSERT_EQ(files.size(), 1);
  EXPECT_EQ(files[0].relativePath().toStdString(), "Docs/brief.txt");
  EXPECT_EQ(files[0].localPath(), folder.file(QStringLiteral("Sync/Docs/brief.txt")));
  EXPECT_EQ(files[0].id(), FerrolynFileStore::_stableId(QStringLiteral("Docs/brief.txt")));
}

TEST_F(LocalScanTest, FilesInsideHiddenFoldersAreListed) {
  folder.write(QStringLiteral(".git/config"), "[core]");
  folder.write(QStringLiteral(".git/.keep"), "x");
  EXPECT_EQ(cloudPaths(scan(folder.path())).join(u',').toStdString(), ".git/config");
}

TEST_F(LocalScanTest, SortsByUtf16CodeUnits) {
  const QString fullwidth = QStringLiteral("\uFF5E.txt");
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80.txt");
  for (const QString& name : {QStringLiteral("a.txt"), QStringLiteral("B.txt"), fullwidth, emoji,
                              QStringLiteral("a/z.txt"), QStringLiteral("a b.txt")}) {
    folder.write(name, "x");
  }
  // UTF-8 byte order would put U+FF5E (EF BD 9E) before U+1F600 (F0 9F 98 80).
  const QStringList expected = {"B.txt", "a b.txt", "a.txt", "a/z.txt", emoji, fullwidth};
  EXPECT_EQ(cloudPaths(scan(folder.path())), expected);
}

TEST_F(LocalScanTest, FilesSharingACloudPathComeInTheOrderOfTheirLocalPaths) {
  folder.write(QStringLiteral("a\\b"), "backslash");
  folder.write(QStringLiteral("a/b"), "folder");
  const QList<FerrolynFile> files = scan(folder.path());
  ASSERT_EQ(files.size(), 2);
  EXPECT_EQ(cloudPaths(files), (QStringList{"a/b", "a/b"}));
  EXPECT_EQ(files[0].localPath(), folder.file(QStringLiteral("a/b")));
  EXPECT_EQ(files[1].localPath(), folder.file(QStringLiteral("a\\b")));
}

TEST_F(LocalScanTest, UnreadableSubfolderFailsTheScanWithTheSystemText) {
  if (runningWithFileAccessOverride()) {
    GTEST_SKIP() << "running as root: every folder is readable, so a permission error cannot be arranged";
  }
  folder.write(QStringLiteral("ok.txt"), "x");
  folder.write(QStringLiteral("locked/inside.txt"), "x");
  LockedFolder locked(folder.file(QStringLiteral("locked")));
  try {
    scan(folder.path());
    FAIL() << "the scan must not return a partial list";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("locked"), std::string::npos) << error.what();
  }
}

TEST_F(LocalScanTest, MissingRootFails) {
  try {
    scan(folder.file(QStringLiteral("nowhere")));
    FAIL() << "a missing root must fail";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos) << error.what();
  }
}

TEST_F(LocalScanTest, ContentHashMatchesKnownDigests) {
  QByteArray big;
  for (int i = 0; big.size() < 700'000; ++i) big += QByteArray::number(i * 7919) + ' ';  // spans several read chunks
  struct Case {
    const char* name;
    QByteArray content;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", QByteArray(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", QByteArray("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"big", big, QCryptographicHash::hash(big, QCryptographicHash::Sha1).toHex().toStdString()},
  };
  for (const auto& c : cases) {
    const QString path = folder.write(QString::fromUtf8(c.name), c.content);
    EXPECT_EQ(runSync(FerrolynFileStore::_contentHash(path)).toStdString(), c.expected) << c.name;
  }
}

TEST_F(LocalScanTest, ContentHashPassesReadingErrorsOn) {
  folder.write(QStringLiteral("dir/x"), "x");
  struct Case {
    QString path;
    const char* text;
  };
  for (const Case& c : {Case{folder.file(QStringLiteral("gone.txt")), "No such file or directory"},
                        Case{folder.file(QStringLiteral("dir")), "Is a directory"}}) {
    try {
      runSync(FerrolynFileStore::_contentHash(c.path));
      ADD_FAILURE() << "reading " << c.path.toStdString() << " must fail";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
    }
  }
}

}  // namespace
