// Reads and writes below a root that no link, swapped folder or file that
// turned up meanwhile can lead elsewhere.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/anchored_path.h"
#include "platform/anchored_write.h"
#include "support/temp_folder.h"

namespace {

// roots/A holds a.txt, sub/b.txt, a link to the outside folder and one to
// the outside file, a named pipe and a file where a folder might be.
class AnchoredFilesTest : public ::testing::Test {
 protected:
  AnchoredFilesTest() {
    folder.write(QStringLiteral("outside/secret.txt"), "outside");
    folder.write(QStringLiteral("root/a.txt"), "alpha");
    folder.write(QStringLiteral("root/sub/b.txt"), "bravo");
    folder.write(QStringLiteral("root/plain"), "a file");
    link(folder.file(QStringLiteral("outside")), QStringLiteral("linked"));
    link(folder.file(QStringLiteral("outside/secret.txt")), QStringLiteral("secret.txt"));
    // Its target does not exist, so a write that followed the link would create a new file in the
    // outside folder.
    link(folder.file(QStringLiteral("outside/missing.txt")), QStringLiteral("dangling.txt"));
    ::mkfifo(QFile::encodeName(root() + QStringLiteral("/pipe")).constData(), 0600);
  }

  QString root() const { return folder.file(QStringLiteral("root")); }
  // A separate void function because ASSERT_EQ returns from where it stands, which a constructor
  // does not allow. A failure ends only this helper and not the caller.
  void link(const QString& target, const QString& at) const {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(root() + u'/' + at).constData()), 0);
  }
  // Uses lstat, so a link at the end of the path is identified as itself and not as its target. An
  // empty relative path gives the root with a trailing slash, which is the root folder.
  FileIdentity identityOf(const QString& relative) const {
    struct stat status {};
    ::lstat(QFile::encodeName(root() + u'/' + relative).constData(), &status);
    return FileIdentity::of(status);
  }
  // Hidden entries are included so that a leftover temporary file with a leading dot would be
  // noticed too.
  QStringList outsideEntries() const {
    return QDir(folder.file(QStringLiteral("outside"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  }

  TempFolder folder;
};

TEST_F(AnchoredFilesTest, OnlyTheRegularFileTheScanSawIsOpenedForReading) {
  struct Case {
    const char* relative;
    bool expectSameFile;  // expect the identity the file has now
    const char* error;    // nullptr: opens
  };
  // "ersetzt" is expected for whatever is there but is not the expected regular file, or is
  // reached through something that is not a real folder below the root. A name that is simply
  // absent gets the not-found message. The pipe row also guards against blocking: a plain open of
  // a pipe for reading waits until a writer appears.
  const std::vector<Case> cases = {
      {"a.txt", true, nullptr},
      {"sub/b.txt", true, nullptr},
      {"a.txt", false, "ersetzt"},  // another file than the one expected
      {"secret.txt", false, "ersetzt"},
      {"dangling.txt", false, "ersetzt"},
      {"linked/secret.txt", false, "ersetzt"},
      {"plain/b.txt", false, "ersetzt"},
      {"sub", false, "ersetzt"},
      {"pipe", false, "ersetzt"},
      {"../outside/secret.txt", false, "ersetzt"},
      {"gone.txt", false, "Die lokale Datei wurde nicht gefunden."},
      {"gone/b.txt", false, "Die lokale Datei wurde nicht gefunden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const QString relative = QString::fromUtf8(c.relative);
    // Where no match is wanted, the identity of sub/b.txt stands in, a real file but not the one
    // named. The row for a.txt is therefore refused although the file itself is in order.
    const std::optional<FileIdentity> expected =
        c.expectSameFile ? std::optional(identityOf(relative)) : std::optional(identityOf(QStringLiteral("sub/b.txt")));
    try {
      const ReadableFile file = ReadableFile::openBelow(root(), relative, expected);
      EXPECT_EQ(c.error, nullptr) << "opened";
      char byte = 0;
      // Reading a byte at offset 0 shows that the descriptor really gives access to the content.
      EXPECT_EQ(::pread(file.descriptor(), &byte, 1, 0), 1);
      EXPECT_EQ(FileIdentity::of(file.status()), *expected);
    } catch (const LocalFileChanged& error) {
      // Ends the test if a row that should open was refused, before the null text is used below.
      ASSERT_NE(c.error, nullptr) << error.message().toStdString();
      EXPECT_TRUE(error.message().contains(QString::fromUtf8(c.error))) << error.message().toStdString();
    }
  }
}

TEST_F(AnchoredFilesTest, AWriteStartsOnlyBelowTheRootWhereNothingIsYet) {
  // Three sorts of refusal: something already has the name, even a link to nothing; a parent is a
  // link or a plain file; or the path is not a plain list of names, because of "..", ".", a
  // doubled slash, an empty text or a slash at the end.
  for (const char* blocked : {"a.txt", "secret.txt", "dangling.txt", "sub", "pipe", "linked/new.txt", "plain/new.txt",
                              "../outside/new.txt", "sub/../new.txt", "./new.txt", "sub//new.txt", "", "sub/"}) {
    SCOPED_TRACE(blocked);
    EXPECT_FALSE(AnchoredWrite::open(root(), QString::fromUtf8(blocked)).has_value());
  }
  // Still just the one file, so neither the dangling link nor the linked folder let a new file
  // through.
  EXPECT_EQ(outsideEntries(), QStringList{QStringLiteral("secret.txt")});
  EXPECT_EQ(folder.read(QStringLiteral("root/a.txt")), QByteArray("alpha"));
}

TEST_F(AnchoredFilesTest, ACommittedWriteAppearsWholeAndNeverReplaces) {
  std::optional<AnchoredWrite> first = AnchoredWrite::open(root(), QStringLiteral("new/deeper/c.txt"));
  // Opening succeeds twice because nothing has the target's name until a commit; the race is
  // decided there.
  std::optional<AnchoredWrite> second = AnchoredWrite::open(root(), QStringLiteral("new/deeper/c.txt"));
  ASSERT_TRUE(first && second);
  first->write("first ");
  first->write("bytes");
  second->write("second bytes");
  EXPECT_FALSE(folder.exists(QStringLiteral("root/new/deeper/c.txt")));
  first->commit();
  EXPECT_EQ(folder.read(QStringLiteral("root/new/deeper/c.txt")), QByteArray("first bytes"));
  // "first " has 6 bytes and "bytes" has 5, so the two writes add up to 11.
  EXPECT_EQ(first->written().st_size, 11);
  EXPECT_THROW(second->commit(), AnchoredWriteRefused);
  EXPECT_EQ(folder.read(QStringLiteral("root/new/deeper/c.txt")), QByteArray("first bytes"));
  // Checked while the refused write still exists: its temporary file must not be left beside the
  // winner's.
  EXPECT_EQ(QDir(root() + QStringLiteral("/new/deeper")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("c.txt")});
}

// A write names each folder in which it made a missing one, and only
// those: their new entries are what a sync of the target's folder misses.
TEST_F(AnchoredFilesTest, AWriteHoldsTheFoldersThatGotANewFolder) {
  struct Case {
    const char* target;
    std::vector<const char*> grown;  // "" for the root
  };
  // The rows share one root and build on each other, so their order matters. "made/deeper/still"
  // has to create three folders, which adds entries to the root, to made and to made/deeper. The
  // last row finds the first two in place and only adds "other" to made/deeper.
  const std::vector<Case> cases = {
      {"top.txt", {}},
      {"sub/c.txt", {}},
      {"sub/new/c.txt", {"sub"}},
      {"fresh/c.txt", {""}},
      {"made/deeper/still/c.txt", {"", "made", "made/deeper"}},
      {"made/deeper/other/c.txt", {"made/deeper"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<AnchoredWrite> write = AnchoredWrite::open(root(), QString::fromUtf8(c.target));
    ASSERT_TRUE(write);
    std::vector<FileIdentity> held;
    // The folders are held as open descriptors, so they are compared by identity and not by path.
    // The comparison also fixes their order, outermost first.
    for (const UniqueFd& grown : write->grownFolders()) {
      struct stat status {};
      ASSERT_EQ(::fstat(grown.get(), &status), 0);
      held.push_back(FileIdentity::of(status));
    }
    std::vector<FileIdentity> expected;
    for (const char* grown : c.grown) expected.push_back(identityOf(QString::fromUtf8(grown)));
    EXPECT_EQ(held, expected);
    write->write("bytes");
    write->commit();
    EXPECT_EQ(folder.read(QStringLiteral("root/") + QString::fromUtf8(c.target)), QByteArray("bytes"));
  }
}

TEST_F(AnchoredFilesTest, ALongNameKeepsItsTemporaryFileWithinTheNameLimit) {
  // 255 bytes is the usual limit for one file name on Linux, so a temporary name made by adding to
  // this one would be too long.
  const QString name = QString(255, u'n');
  std::optional<AnchoredWrite> target = AnchoredWrite::open(root(), QStringLiteral("long/") + name);
  ASSERT_TRUE(target);
  target->write("x");
  const QStringList temporary = QDir(root() + QStringLiteral("/long")).entryList(QDir::Files | QDir::Hidden);
  ASSERT_EQ(temporary.size(), 1);
  // Measured after encoding, since the limit counts bytes and not characters.
  EXPECT_LE(QFile::encodeName(temporary.first()).size(), 255);
  target->commit();
  EXPECT_EQ(QDir(root() + QStringLiteral("/long")).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

}  // namespace
