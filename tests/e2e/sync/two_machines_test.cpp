// Two machines signed in as one user converge through the real stack.
#include <QFile>

#include "core/json.h"
#include "core/spawn.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "stack_client.h"
#include "support/anchored_files.h"
#include "support/temp_folder.h"

namespace {

using namespace sync_e2e;
using Tree = std::map<std::string, std::string>;

// Size and seed fix the content, so a test can rebuild the expected bytes. Without i / 977 the
// pattern would repeat every 256 bytes and could hide a misplaced block. With seed 1 the first two
// bytes are 7 and 138. The product i * 131 fits an int up to about 16 million bytes.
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

  // The numbers are local files, uploads, downloads and cloud files, the last as listed before the
  // run's own uploads. A holds three files, but the empty one is not counted: 2 local, 2 uploaded,
  // cloud still 0.
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{2, 2, 0, 0}));
  // The hidden file is left out, so B has 1 local file to upload. A's 2 files come down and are
  // not added to the local count.
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{1, 1, 2, 2}));
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{2, 0, 1, 3}));
  // Nothing moves here: what B downloaded before must not go back up as new.
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{3, 0, 0, 3}));

  Tree expected{{"Berichte/Q1.csv", "a;b\n1;2\n"},
                {"Bilder/Urlaub 2024/Strand ä.bin", binary(1'500'000, 1).toStdString()},
                {"Notizen.txt", "von A"}};
  // The empty and the hidden file are expected only on the machine that made them.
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
  // The copy restored on A must not look like a change to B.
  EXPECT_EQ(b.sync(), (FerrolynSyncResult{3, 0, 0, 3}));
  EXPECT_EQ(treeOf(b.rootFolder()), onB);
}

// The service lists the newest first: "/docs/x.txt", made after
// "docs/x.txt", comes first, and both lead to <root>/docs/x.txt.
TEST(TwoMachinesTest, OfCloudPathsThatLeadToOneLocalFileOnlyTheCleanOneIsUsed) {
  FERROLYN_REQUIRE_SYNC_STACK();
  TempFolder folder;
  StackClient a(folder.file(QStringLiteral("a/data")), folder.file(QStringLiteral("a/Ferrolyn")));
  a.signUp(uniqueEmail());
  // Both calls rewrite the same source file, which works because runSync finishes one upload
  // before the next begins. The call order also decides which cloud entry is the newest.
  const auto put = [&](const QString& cloudPath, const QByteArray& content) {
    const QString source = folder.write(QStringLiteral("sources/x.txt"), content);
    runSync(a.api().uploadFile(std::nullopt, readableAt(source), QStringLiteral("x.txt"), QStringLiteral("text/plain"),
                               cloudPath));
  };
  put(QStringLiteral("docs/x.txt"), "clean");
  put(QStringLiteral("/docs/x.txt"), "alias");
  const QList<FerrolynSkippedFile> alias{
      {QStringLiteral("/docs/x.txt"),
       QStringLiteral("Der Cloud-Pfad „/docs/x.txt“ führt zur selben lokalen Datei wie „docs/x.txt“ und wird übersprungen.")}};

  // The cloud count of 2 includes the alias, though only one file is downloaded; the fifth value
  // lists what was skipped.
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{0, 0, 1, 2, alias}));
  EXPECT_EQ(treeOf(a.rootFolder()), (Tree{{"docs/x.txt", "clean"}}));
  // The alias is reported again on a run that moves nothing.
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{1, 0, 0, 2, alias}));

  // An edit goes over the clean entry only; the alias keeps its own bytes.
  write(a.rootFolder(), QStringLiteral("docs/x.txt"), "clean, edited");
  EXPECT_EQ(a.sync(), (FerrolynSyncResult{1, 1, 0, 2, alias}));
  std::map<std::string, std::int64_t> sizes;
  for (const Json& entry : runSync(a.api().listCloudFiles())) {
    sizes[entry.value("relativePath", "")] = entry.value("sizeBytes", std::int64_t{-1});
  }
  // The alias still has the 5 bytes of "alias", while "clean, edited" has 13. A missing size would
  // show up as -1.
  EXPECT_EQ(sizes, (std::map<std::string, std::int64_t>{{"/docs/x.txt", 5}, {"docs/x.txt", 13}}));
  EXPECT_EQ(treeOf(a.rootFolder()), (Tree{{"docs/x.txt", "clean, edited"}}));
}

}  // namespace
