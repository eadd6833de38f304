// Two machines signed in as one user converge through the real stack.
#include <QFile>

#include "stack_client.h"
#include "support/temp_folder.h"

namespace {

using namespace sync_e2e;
using Tree = std::map<std::string, std::string>;

QByteArray binary(int size, int seed) {
  QByteArray bytes(size, '\0');
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + i / 977) & 0xff);
  return bytes;
}

void write(const QString& root, const QString& relative, const QByteArray& content) { writeFile(root, relative, content); }

TEST(TwoMachinesTest, NewFilesOfEachSideReachTheOtherByteForByteAndNothingIsDeleted) {
  FERROLYN_REQUIRE_SYNC_STACK();
  TempFolder folder;
  StackClient a(folder.file(QStringLiteral("a/data")), folder.file(QStringLiteral("a/Ferrolyn")));
  StackClient b(folder.file(QStringLiteral("b/data")), folder.file(QStringLiteral("b/Ferrolyn")));
  const QString email = uniqueEmail();
  a.signUp(email);
  b.signIn(email);

  write(a.rootFolder(), QStringLiteral("Notizen.txt"), "von A");
  write(a.rootFolder(), QStringLiteral("Bilder/Urlaub 2024/Strand ä.bin"), binary(1'500'000, 1));
  write(a.rootFolder(), QStringLiteral("Leer.txt"), "");
  write(b.rootFolder(), QStringLiteral("Berichte/Q1.csv"), "a;b\n1;2\n");
  write(b.rootFolder(), QStringLiteral("Berichte/.versteckt"), "bleibt auf B");

  EXPECT_EQ(a.sync(), (FerrolynSyncResult{2, 2, 0, 0}));
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{1, 1, 2, 2}));
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{2, 0, 1, 3}));
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{3, 0, 0, 3}));

  Tree expected{{"Berichte/Q1.csv", "a;b\n1;2\n"},
                {"Bilder/Urlaub 2024/Strand ä.bin", binary(1'500'000, 1).toStdString()},
                {"Notizen.txt", "von A"}};
  Tree onA = expected;
  onA["Leer.txt"] = "";
  Tree onB = expected;
  onB["Berichte/.versteckt"] = "bleibt auf B";
  EXPECT_EQ(treeOf(a.rootFolder()), onA);
  EXPECT_EQ(treeOf(b.rootFolder()), onB);

  // A file removed on one machine is not removed anywhere: it comes back.
  ASSERT_TRUE(QFile::remove(a.rootFolder() + QStringLiteral("/Notizen.txt")));
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{2, 0, 1, 3}));
  EXPECT_EQ(treeOf(a.rootFolder()), onA);
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{3, 0, 0, 3}));
  EXPECT_EQ(treeOf(b.rootFolder()), onB);
}

}  // namespace
