/*
 * Runs tables of inputs through the static path, id and signature functions of FerrolynFileStore
 * and through its MIME type lookup. The path tests share one row type and one pattern: a fixture
 * class, a test body that converts the row to QString, and a list of rows. Cleaning, joining and
 * splitting treat dot segments and blanks by different rules, so a row from one table need not
 * hold in another.
 */
#include <gtest/gtest.h>

#include "services/ferrolyn_file_store.h"

namespace {

struct PathCase {
  const char* input;
  const char* second;  // second argument where the operation takes two
  const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase; otherwise a failing row is printed as raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.input << "\" \"" << c.second << '"'; }

QString q(const char* text) { return QString::fromUtf8(text); }

class CleanCloudPrefixTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CleanCloudPrefixTest, KeepsOnlyMeaningfulSegments) {
  EXPECT_EQ(FerrolynFileStore::_cleanCloudPrefix(q(GetParam().input)).toStdString(), GetParam().expected);
}

// Segments that are empty, blank, "." or ".." are dropped, not resolved: "a/../b" gives "a/b",
// where resolving would give "b". Segments that stay keep their blanks, as in " Docs ", and "..."
// is an ordinary name.
INSTANTIATE_TEST_SUITE_P(Prefixes, CleanCloudPrefixTest,
                         ::testing::Values(PathCase{"", "", ""}, PathCase{"/", "", ""}, PathCase{".", "", ""},
                                           PathCase{"..", "", ""}, PathCase{"\\Docs\\Sub", "", "Docs/Sub"},
                                           PathCase{"a/../b", "", "a/b"}, PathCase{"/ /x/", "", "x"},
                                           PathCase{"/ Docs /", "", " Docs "}, PathCase{"a//./b/", "", "a/b"},
                                           PathCase{"\t/Fotos 2024\\\\Urlaub", "", "Fotos 2024/Urlaub"},
                                           PathCase{"...", "", "..."}, PathCase{"Grüße/😀", "", "Grüße/😀"}));

class JoinCloudPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(JoinCloudPathTest, PutsTheCleanedPrefixBeforeTheRelativePath) {
  EXPECT_EQ(FerrolynFileStore::_joinCloudPath(q(GetParam().input), q(GetParam().second)).toStdString(),
            GetParam().expected);
}

// Only the prefix is cleaned in full. The relative path loses its empty and "." segments, so
// "./a//b/./c" below "Docs" becomes "Docs/a/b/c". An empty prefix adds no leading slash.
INSTANTIATE_TEST_SUITE_P(Joins, JoinCloudPathTest,
                         ::testing::Values(PathCase{"Photos/2024", "trip/a.jpg", "Photos/2024/trip/a.jpg"},
                                           PathCase{"", "trip/a.jpg", "trip/a.jpg"},
                                           PathCase{"/", "a.txt", "a.txt"},
                                           PathCase{"\\Docs\\", "sub\\x.txt", "Docs/sub/x.txt"},
                                           PathCase{"Docs", "./a//b/./c", "Docs/a/b/c"},
                                           PathCase{"Docs", "../x", "Docs/../x"},  // ".." below a root is kept
                                           PathCase{" D ", " a ", " D / a "}));

class RelativePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePathTest, GivesTheSlashSeparatedPathBelowTheRoot) {
  EXPECT_EQ(FerrolynFileStore::_relativePath(q(GetParam().input), q(GetParam().second)).toStdString(),
            GetParam().expected);
}

// Here input is the root and second the file. Both are normalised before the root is taken off, so
// ".." is resolved this time: "/home/u/x/../Sync" is the same root as "/home/u/Sync". The root
// itself gives an empty path.
INSTANTIATE_TEST_SUITE_P(Relatives, RelativePathTest,
                         ::testing::Values(PathCase{"/home/u/Sync", "/home/u/Sync/a/b.txt", "a/b.txt"},
                                           PathCase{"/home/u/Sync/", "/home/u/Sync//a/./b.txt", "a/b.txt"},
                                           PathCase{"/home/u/x/../Sync", "/home/u/Sync/c.txt", "c.txt"},
                                           PathCase{"/home/u/Sync", "/home/u/Sync", ""},
                                           PathCase{"/", "/etc/hosts", "etc/hosts"},
                                           PathCase{"Sync", "Sync/a.txt", "a.txt"}));

class SafeRelativePartsTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(SafeRelativePartsTest, NeverLeavesTheFolderItIsJoinedTo) {
  // Joining with "|" makes the borders between parts visible: "a\b" must give two parts, not one
  // name holding a backslash.
  EXPECT_EQ(FerrolynFileStore::_safeRelativeParts(q(GetParam().input)).join(u'|').toStdString(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Parts, SafeRelativePartsTest,
                         ::testing::Values(PathCase{"/etc/x", "", "etc|x"}, PathCase{"../../x", "", "x"},
                                           PathCase{"a\\b", "", "a|b"}, PathCase{"./..//.", "", ""},
                                           PathCase{"", "", ""}, PathCase{"a/..\\../b", "", "a|b"},
                                           PathCase{"...", "", "..."}, PathCase{" /a", "", " |a"}));

TEST(StableIdTest, IsTheSha1OfTheUtf8CloudPath) {
  EXPECT_EQ(FerrolynFileStore::_stableId(QStringLiteral("Photos/2024/trip/a.jpg")).toStdString(),
            "610d9dc7df29566c99e4251d93d13ed7e8f42cde");
  EXPECT_EQ(FerrolynFileStore::_stableId(QString()).toStdString(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // "Grüße" in UTF-8 (not UTF-16 or Latin-1): 47 72 C3 BC C3 9F 65
  EXPECT_EQ(FerrolynFileStore::_stableId(QString::fromUtf8("Grüße")).toStdString(),
            "f649751d6e1bb46f8c86a8e0300237c33df07074");
}

struct SignatureCase {
  std::int64_t size;
  std::int64_t micros;
  const char* expected;
};

TEST(LocalSignatureTest, IsSizeColonFlooredMilliseconds) {
  // Rounding goes down, not towards zero: -1 microsecond is -1 millisecond, and 2'500'900 is 2500.
  // The size of 5'000'000'000 needs more than 32 bits. Each row runs with both flags because the
  // signature must depend on the instant only.
  const SignatureCase cases[] = {{10, 2'500'900, "10:2500"}, {10, -300'000, "10:-300"}, {10, -1, "10:-1"},
                                 {0, 0, "0:0"}, {5'000'000'000, 1'700'000'000'123'999, "5000000000:1700000000123"}};
  for (const auto& c : cases) {
    for (bool utc : {true, false}) {
      EXPECT_EQ(FerrolynFileStore::_localSignature(c.size, DateTime::fromMicroseconds(c.micros, utc)).toStdString(),
                c.expected);
    }
  }
}

struct MimeCase {
  const char* path;
  const char* expected;  // "" when no type is found
};

TEST(MimeTypeTest, LooksUpTheLowerCasedExtensionOfThePath) {
  // No preferences are passed, as the lookup works on the path alone. Only the last extension of
  // the last path segment counts: "archive.tar.gz" is looked up as gz, and the dot in
  // "/s/my.docs/notes" finds nothing.
  FerrolynFileStore store(nullptr);
  const MimeCase cases[] = {
      {"/s/Report.PDF", "application/pdf"}, {"/s/Report.pdf", "application/pdf"}, {"photo.JPG", "image/jpeg"},
      {"a/b/notes.txt", "text/plain"},      {"notes", ""},                         {"/s/notes", ""},
      {"trailing.", ""},                    {"/s/my.docs/notes", ""},              {"a.unknownextension", ""},
      {"archive.tar.gz", "application/gzip"},
  };
  for (int round = 0; round < 2; ++round) {  // the second round answers from the cache
    for (const auto& c : cases) {
      EXPECT_EQ(store._mimeTypeFor(q(c.path)).value_or(QString()).toStdString(), c.expected) << c.path;
    }
  }
}

}  // namespace
