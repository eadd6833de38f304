// The scan keeps paths as UTF-8 bytes: they must sort, compare and turn
// back into texts exactly as the QStrings they stand for.
#include <QString>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/sync_scan.h"

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// Comparison functions promise only the sign of their result, not its size, so both sides are
// reduced to -1, 0 or 1 before they are compared.
int sign(int value) { return (value > 0) - (value < 0); }

// Texts around the places where UTF-8's byte order and UTF-16's code unit
// order part: U+E000..U+FFFF against characters beyond U+FFFF.
const std::vector<QString> kTexts = {
    QString(),
    QStringLiteral("a"),
    QStringLiteral("a/b"),
    QStringLiteral("a b"),
    QStringLiteral("a\\b"),
    QStringLiteral("Z"),
    QStringLiteral("\u00e4"),
    QStringLiteral("\u07ff"),
    QStringLiteral("\u0800"),
    QStringLiteral("\ud7ff"),
    QStringLiteral("\ue000"),
    QStringLiteral("\uff5e.txt"),
    QStringLiteral("\uffff"),
    QString::fromUtf8("\xF0\x90\x80\x80"),          // U+10000
    QString::fromUtf8("\xF0\x9F\x98\x80.txt"),      // U+1F600
    QString::fromUtf8("\xF4\x8F\xBF\xBF"),          // U+10FFFF
    QString::fromUtf8("x\xF0\x9F\x98\x80"),
    QStringLiteral("x\uffff"),
    QStringLiteral("x\uffffy"),
};

// Tries each text against each other and itself, in both orders. The case that matters: U+FFFF is
// EF BF BF and U+10000 is F0 90 80 80, so plain bytes put U+FFFF first, while in UTF-16 U+10000
// starts with D800 and comes before FFFF.
TEST(ScannedPathsTest, BytesCompareAsTheirTextsDo) {
  for (const QString& a : kTexts) {
    for (const QString& b : kTexts) {
      EXPECT_EQ(sign(compareInUtf16Order(utf8(a), utf8(b))), sign(QString::compare(a, b)))
          << a.toStdString() << " vs " << b.toStdString();
    }
  }
}

struct Scanned {
  const char* below;      // as the folder listing spells it
  const char* cloudPath;  // with the prefix "P"
};

// Sizes and the second identity number count up from 1, so entries stay distinguishable, while all
// share one time. The mime index is asked of the same scan that receives it.
LocalScan scanOf(const QString& root, const QString& prefix, const std::vector<std::string>& belows) {
  LocalScan scan(root, prefix);
  for (std::size_t i = 0; i < belows.size(); ++i) {
    scan.add(belows[i], static_cast<std::int64_t>(i + 1), 1'700'000'000'123'456, FileIdentity{7, i + 1},
             scan.mimeTypeIndex(QStringLiteral("text/plain")));
  }
  return scan;
}

TEST(ScannedPathsTest, BackslashesBecomeSeparatorsOfTheCloudPathOnly) {
  const std::vector<Scanned> cases = {
      {"a.txt", "P/a.txt"},        {"Docs/a.txt", "P/Docs/a.txt"}, {"a\\b", "P/a/b"},
      {"\\x", "P/x"},              {"a\\\\b\\", "P/a/b"},          {"a\\.\\b", "P/a/b"},
      {"a\\..\\b", "P/a/../b"},    {"\\", "P/"},               {"\xEF\xBB\xBF.txt", "P/\xEF\xBB\xBF.txt"},
  };
  for (const Scanned& c : cases) {
    // One entry per scan, so index 0 is known and the lookup below needs no sort first.
    const LocalScan scan = scanOf(QStringLiteral("/r/A"), QStringLiteral("P"), {c.below});
    EXPECT_EQ(scan.cloudPath(0).toStdString(), c.cloudPath) << c.below;
    EXPECT_EQ(scan.localPath(0).toStdString(), std::string("/r/A/") + c.below) << c.below;
    EXPECT_TRUE(scan.hasCloudPath(QString::fromUtf8(c.cloudPath))) << c.below;
  }
}

// The expected order follows UTF-16 code units: "B" before "a b", the blank before the slash, and
// the emoji, which starts with D83D, before U+FF5E. By bytes the last two would change places.
TEST(ScannedPathsTest, SortsByCloudPathThenLocalPathAndFindsEachPath) {
  LocalScan scan = scanOf(QStringLiteral("/r/A"), QString(),
                          {"z", "a\\b", "\xef\xbd\x9e", "a/b", "\xf0\x9f\x98\x80", "a b", "B"});
  scan.sortByPath();
  QStringList cloud, local;
  for (qsizetype i = 0; i < scan.size(); ++i) {
    cloud << scan.cloudPath(i);
    local << scan.localPath(i);
  }
  EXPECT_EQ(cloud, (QStringList{"B", "a b", "a/b", "a/b", "z", QString::fromUtf8("\xf0\x9f\x98\x80"),
                                QStringLiteral("\uff5e")}));
  // Both files have the cloud path "a/b", so the local path decides: '/' is 2F and '\' is 5C. Both
  // entries are kept.
  EXPECT_EQ(local.mid(2, 2), (QStringList{"/r/A/a/b", "/r/A/a\\b"}));
  // After the sort equal cloud paths are neighbours, so comparing adjacent entries is enough to
  // find duplicates.
  EXPECT_TRUE(scan.sameCloudPath(2, 3));
  EXPECT_FALSE(scan.sameCloudPath(1, 2));
  for (const QString& path : cloud) EXPECT_TRUE(scan.hasCloudPath(path)) << path.toStdString();
  // Near misses: a folder of a stored path, a longer path, and names that differ only in case.
  for (const char* path : {"a", "a/", "a/bb", "b", "", "A"}) EXPECT_FALSE(scan.hasCloudPath(QString::fromUtf8(path))) << path;
}

// A root of "/" brings its own slash and an empty prefix needs none, so neither join may add one.
TEST(ScannedPathsTest, PrefixAndRootJoinWithoutDoubleSlashes) {
  const LocalScan atTop = scanOf(QStringLiteral("/"), QString(), {"x/y.txt"});
  EXPECT_EQ(atTop.localPath(0), QStringLiteral("/x/y.txt"));
  EXPECT_EQ(atTop.cloudPath(0), QStringLiteral("x/y.txt"));
  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // last escape. The three bytes are a byte order mark, which belongs to the name and must not be
  // dropped in the conversion.
  const LocalScan marked = scanOf(QStringLiteral("/r"), QString(), {"\xEF\xBB\xBF" "a"});
  EXPECT_EQ(marked.cloudPath(0).toStdString(), "\xEF\xBB\xBF" "a");
  EXPECT_EQ(marked.localPath(0).toStdString(), "/r/\xEF\xBB\xBF" "a");
  const LocalScan prefixed = scanOf(QStringLiteral("/r/A"), QStringLiteral("Fotos/2024"), {"y.txt"});
  EXPECT_TRUE(prefixed.hasCloudPath(QStringLiteral("Fotos/2024/y.txt")));
  EXPECT_FALSE(prefixed.hasCloudPath(QStringLiteral("y.txt")));
  // The slash between prefix and name is part of the match; joining the two without it would find
  // this path.
  EXPECT_FALSE(prefixed.hasCloudPath(QStringLiteral("Fotos/2024y.txt")));
  EXPECT_FALSE(prefixed.hasCloudPath(QStringLiteral("Fotos/2024")));
}

TEST(ScannedPathsTest, RecordHoldsWhatWasFound) {
  LocalScan scan(QStringLiteral("/r/A"), QStringLiteral("P"));
  // The backslash splits the cloud path but not the name, which starts after the last real slash:
  // "b\c.pdf" in "P/Sub/b/c.pdf".
  scan.add("Sub/b\\c.pdf", 42, 1'700'000'000'123'456, FileIdentity{3, 9}, scan.mimeTypeIndex(QStringLiteral("application/pdf")));
  // Index 0 is used without asking for it and stands for application/octet-stream. The time is
  // -1.5 ms, which rounds down to -2; cutting the fraction off would give -1.
  scan.add("a.bin", 5, -1'500, FileIdentity{3, 10}, 0);
  // 'S' sorts before 'a', so the PDF stays at index 0 and "a.bin" at 1.
  scan.sortByPath();
  const FerrolynFile::Fields pdf = scan.record(0).fields();
  EXPECT_EQ(pdf.relativePath, QStringLiteral("P/Sub/b/c.pdf"));
  EXPECT_EQ(pdf.localPath, QStringLiteral("/r/A/Sub/b\\c.pdf"));
  EXPECT_EQ(pdf.name, QStringLiteral("b\\c.pdf"));
  EXPECT_EQ(pdf.id, FerrolynFile::stableIdOf(QStringLiteral("P/Sub/b/c.pdf")));
  EXPECT_EQ(pdf.sizeBytes, 42);
  EXPECT_EQ(pdf.modifiedAt, DateTime::fromMicroseconds(1'700'000'000'123'456, false));
  EXPECT_EQ(pdf.mimeType, QStringLiteral("application/pdf"));
  EXPECT_FALSE(pdf.cloudFileId.has_value());
  EXPECT_EQ(scan.identity(0), (FileIdentity{3, 9}));
  EXPECT_EQ(scan.modifiedMilliseconds(0), 1'700'000'000'123);
  // Before 1970 the milliseconds round down, as the stored signature does.
  EXPECT_EQ(scan.modifiedMilliseconds(1), -2);
  EXPECT_EQ(scan.record(1).mimeType(), QStringLiteral("application/octet-stream"));
  EXPECT_EQ(scan.sizeBytes(1), 5);
}

}  // namespace
