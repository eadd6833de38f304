// Edits travel between two machines of one account through the real stack,
// and when both changed a file, both versions end up on both machines.
#include <QRegularExpression>

#include "stack_client.h"
#include "support/temp_folder.h"

namespace {

using namespace sync_e2e;
using Tree = std::map<std::string, std::string>;

// Both clients belong to one account but have separate data and root folders, so a change reaches
// the other machine only through explicit sync() calls. The order of those calls decides which
// version is in the cloud first.
class CloudChangesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FERROLYN_REQUIRE_SYNC_STACK();
    a = std::make_unique<StackClient>(folder.file(QStringLiteral("a/data")), folder.file(QStringLiteral("a/Ferrolyn")));
    b = std::make_unique<StackClient>(folder.file(QStringLiteral("b/data")), folder.file(QStringLiteral("b/Ferrolyn")));
    const QString email = uniqueEmail();
    // The sign-up has to come first: b signs in to the account that a creates here.
    a->signUp(email);
    b->signIn(email);
  }

  // The one name in `tree` that is a conflict copy of `stem`.ext.
  static std::string copyOf(const Tree& tree, const QString& stem) {
    // The stem is escaped and the pattern anchored at both ends, so "Bericht (Konfliktkopie
    // 2024-05-01 0930).txt" matches while plain "Bericht.txt" does not.
    const QRegularExpression pattern(u'^' + QRegularExpression::escape(stem) +
                                     QStringLiteral(" \\(Konfliktkopie \\d{4}-\\d\\d-\\d\\d \\d{4}\\)\\.txt$"));
    std::string found;
    for (const auto& [path, content] : tree) {
      if (pattern.match(QString::fromStdString(path)).hasMatch()) {
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failure the last match is returned, or an empty string if there
        // was none.
        EXPECT_TRUE(found.empty()) << "two copies: " << found << ", " << path;
        found = path;
      }
    }
    EXPECT_FALSE(found.empty()) << "no conflict copy of " << stem.toStdString();
    return found;
  }

  // Declared before the clients, so it is destroyed after them.
  TempFolder folder;
  std::unique_ptr<StackClient> a;
  std::unique_ptr<StackClient> b;
};

TEST_F(CloudChangesE2eTest, AnEditOnOneMachineReplacesTheUnchangedCopyOnTheOther) {
  writeFile(a->rootFolder(), QStringLiteral("Bericht.txt"), "Entwurf");
  a->sync();
  b->sync();
  writeFile(a->rootFolder(), QStringLiteral("Bericht.txt"), "Entwurf, auf A überarbeitet");
  EXPECT_EQ(a->sync().uploaded, 1);

  // The copy on b is unchanged since its last sync, so the newer version replaces it without a
  // conflict. The one file counts in both downloaded and updatedFromCloud.
  const FerrolynSyncResult onB = b->sync();
  EXPECT_EQ(onB.downloaded, 1);
  EXPECT_EQ(onB.updatedFromCloud, 1);
  EXPECT_EQ(onB.uploaded, 0);
  EXPECT_TRUE(onB.conflicts.isEmpty());
  EXPECT_EQ(treeOf(b->rootFolder()), (Tree{{"Bericht.txt", "Entwurf, auf A überarbeitet"}}));

  // Both are in step now: nothing moves either way.
  const FerrolynSyncResult againA = a->sync();
  const FerrolynSyncResult againB = b->sync();
  EXPECT_EQ(againA.uploaded + againA.downloaded + againB.uploaded + againB.downloaded, 0);
}

TEST_F(CloudChangesE2eTest, EditsOnBothMachinesEndAsBothVersionsOnBoth) {
  writeFile(a->rootFolder(), QStringLiteral("Bericht.txt"), "Entwurf");
  a->sync();
  b->sync();
  writeFile(a->rootFolder(), QStringLiteral("Bericht.txt"), "Fassung von A");
  writeFile(b->rootFolder(), QStringLiteral("Bericht.txt"), "Fassung von B, länger");

  // a goes first, so b is the one that meets the conflict: its version keeps the name and A's text
  // moves to the copy.
  a->sync();
  const FerrolynSyncResult onB = b->sync();
  // Fatal, because first() below needs a non-empty list.
  ASSERT_EQ(onB.conflicts.size(), 1);
  EXPECT_EQ(onB.conflicts.first().path, QStringLiteral("Bericht.txt"));
  a->sync();
  b->sync();

  const Tree onA = treeOf(a->rootFolder());
  const std::string copy = copyOf(onA, QStringLiteral("Bericht"));
  EXPECT_EQ(copy, onB.conflicts.first().copy.toStdString());
  const Tree expected{{"Bericht.txt", "Fassung von B, länger"}, {copy, "Fassung von A"}};
  EXPECT_EQ(onA, expected);
  EXPECT_EQ(treeOf(b->rootFolder()), expected);
}

TEST_F(CloudChangesE2eTest, AFirstRunOverCopiesSendsNothingForEqualFilesAndKeepsBothOfTheOthers) {
  writeFile(a->rootFolder(), QStringLiteral("gleich.txt"), "derselbe Inhalt");
  writeFile(a->rootFolder(), QStringLiteral("gleichlang.txt"), "AAAA");
  writeFile(a->rootFolder(), QStringLiteral("anders.txt"), "von A");
  EXPECT_EQ(a->sync().uploaded, 3);
  writeFile(b->rootFolder(), QStringLiteral("gleich.txt"), "derselbe Inhalt");
  // Same length as A's "AAAA", so size alone cannot tell the two apart.
  writeFile(b->rootFolder(), QStringLiteral("gleichlang.txt"), "BBBB");
  writeFile(b->rootFolder(), QStringLiteral("anders.txt"), "von B, länger");

  const FerrolynSyncResult onB = b->sync();
  // Two versions and their two copies; nothing for the equal file.
  EXPECT_EQ(onB.uploaded, 4);
  // A's two differing texts still end up on b as conflict copies, yet they do not count as
  // downloads.
  EXPECT_EQ(onB.downloaded, 0);
  EXPECT_EQ(onB.conflicts.size(), 2);
  a->sync();

  const Tree onA = treeOf(a->rootFolder());
  const Tree expected{{"gleich.txt", "derselbe Inhalt"},
                      {"gleichlang.txt", "BBBB"},
                      {copyOf(onA, QStringLiteral("gleichlang")), "AAAA"},
                      {"anders.txt", "von B, länger"},
                      {copyOf(onA, QStringLiteral("anders")), "von A"}};
  EXPECT_EQ(onA, expected);
  // b has not synced again, so its single run must already have left all five files in place.
  EXPECT_EQ(treeOf(b->rootFolder()), expected);
}

}  // namespace
