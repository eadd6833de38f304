/*
 * Checks a collection of folders that still need an fsync: writers add the descriptor of the
 * folder they wrote to, and take hands over one open descriptor per folder and leaves the
 * collection empty. Folders are told apart by device and inode, since each writer brings a
 * different descriptor for the same folder.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "platform/anchored_path.h"
#include "platform/unsynced_folders.h"
#include "support/temp_folder.h"

namespace {

FileIdentity identityOf(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return FileIdentity::of(status);
}

UniqueFd openFolder(const QString& path) {
  UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0) << path.toStdString();
  return fd;
}

TEST(UnsyncedFoldersTest, HoldsEachFolderOnceAndKeepsItAfterItsWriterClosedIt) {
  TempFolder folder;
  ASSERT_TRUE(QDir().mkpath(folder.file(QStringLiteral("a"))));
  ASSERT_TRUE(QDir().mkpath(folder.file(QStringLiteral("b"))));
  UnsyncedFolders folders;
  EXPECT_TRUE(folders.empty());
  std::set<std::pair<std::uint64_t, std::uint64_t>> expected;
  // Five adds for two folders, three for a and two for b, must leave two descriptors.
  for (const char* name : {"a", "b", "a", "a", "b"}) {
    // Each file's writer opens its folder anew and closes it afterwards.
    UniqueFd writer = openFolder(folder.file(QString::fromLatin1(name)));
    const FileIdentity identity = identityOf(writer.get());
    expected.insert({identity.device, identity.inode});
    // The writer closes its descriptor at the end of this round, so the collection cannot rely on
    // the number it was given.
    folders.add(writer.get());
  }
  EXPECT_FALSE(folders.empty());

  const std::vector<UniqueFd> taken = folders.take();
  EXPECT_TRUE(folders.empty());
  std::set<std::pair<std::uint64_t, std::uint64_t>> held;
  for (const UniqueFd& fd : taken) {
    ASSERT_GE(fd.get(), 0);
    // Fails on a descriptor that was closed in the meantime.
    EXPECT_EQ(::fsync(fd.get()), 0);
    const FileIdentity identity = identityOf(fd.get());
    held.insert({identity.device, identity.inode});
  }
  // Checked apart from the set, which would hide a folder held twice.
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(held, expected);

  // Taken folders are collected again when they get new files.
  UniqueFd again = openFolder(folder.file(QStringLiteral("a")));
  // take must also forget which folders it has seen, or this add would pass for a duplicate.
  folders.add(again.get());
  EXPECT_EQ(folders.take().size(), 1u);
}

TEST(UnsyncedFoldersTest, AFolderThatCannotBeReadIsRefused) {
  UnsyncedFolders folders;
  // -1 is never an open descriptor; the failed add must leave no entry behind.
  EXPECT_THROW(folders.add(-1), std::filesystem::filesystem_error);
  EXPECT_TRUE(folders.empty());
}

}  // namespace
