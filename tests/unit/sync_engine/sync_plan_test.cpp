// The run's decisions as a pure function: scans, cloud list and stored
// state in, steps out. No disk, no HTTP.
#include <QSet>
#include <QString>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "services/ferrolyn_file_store.h"
#include "services/sync_plan.h"

namespace {

using Kind = SyncAction::Kind;

// What one case starts from; roots live in folders below /r.
struct PlanInput {
  QList<RootScan> roots;
  QList<RemoteCloudFile> remote;
  QList<FerrolynFile> index;
  IndexStateMap localState;
  IndexStateMap localHashState;

  // Finds the root or adds it. The prefix counts only on the first call for a name, so a case that
  // needs one must call this before file() adds the same root with an empty prefix. Use the
  // returned reference before another root is appended, since appending may move the list's
  // elements.
  RootScan& root(const QString& name = QStringLiteral("A"), const QString& prefix = {}) {
    for (RootScan& r : roots) {
      if (r.root.path == QStringLiteral("/r/") + name) return r;
    }
    RootScan r;
    r.root = FerrolynSyncRoot{QStringLiteral("/r/") + name, prefix};
    r.prefix = FerrolynFileStore::_cleanCloudPrefix(prefix);
    r.local = LocalScan(r.root.path, r.prefix);
    roots.append(r);
    return roots.last();
  }

  // A local file of root `rootName` at `below`; by default 5 bytes, modified at 1 s.
  void file(const QString& below, const QString& rootName = QStringLiteral("A"), std::int64_t size = 5,
            std::int64_t modifiedMs = 1000) {
    RootScan& r = root(rootName);
    const QByteArray bytes = below.toUtf8();
    // The scan takes microseconds: the default 1000 ms goes in as 1000000, and comes back as the
    // 1000 in the signature "5:1000".
    r.local.add(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), size, modifiedMs * 1000,
                FileIdentity{}, r.local.mimeTypeIndex(QStringLiteral("text/plain")));
    // As a scan hands them over.
    r.local.sortByPath();
  }

  // A cloud entry; `updatedMs` < 0 leaves its time out.
  void cloud(const QString& id, const QString& path, std::int64_t size = 7, std::int64_t updatedMs = 5000) {
    RemoteCloudFile entry;
    entry.setTexts(id.toUtf8(), path.toUtf8());
    entry.size = size;
    // With a negative time the optional stays empty, which is how a case lists an entry that has
    // no time at all.
    if (updatedMs >= 0) entry.updatedAt = DateTime::fromMilliseconds(updatedMs, true);
    remote.append(entry);
  }

  // An index record as an earlier run left it, with its signature and digest;
  // by default made from the cloud entry that cloud() lists by default.
  void remembered(const QString& path, const QString& cloudId, const QString& digest = {}, std::int64_t cloudSize = 7,
                  std::int64_t cloudUpdatedMs = 5000) {
    // Fits the defaults of file() and cloud(): signature 5:1000, cloud size 7, cloud time 5000 ms.
    // A case makes one side "changed" by departing from those values. Such a record never counts
    // as in step, because its cloud time is local and a refresh writes UTC; use inStep() for that.
    FerrolynFile::Fields f;
    f.relativePath = path;
    f.localPath = QStringLiteral("/r/A/") + path;
    f.cloudFileId = cloudId;
    f.cloudSizeBytes = cloudSize;
    // As read back from the stored index: local time, same instant.
    f.cloudUpdatedAt = DateTime::fromMilliseconds(cloudUpdatedMs, false);
    index.append(FerrolynFile(f));
    localState.insert(path, QStringLiteral("5:1000"));
    // An empty digest stores no entry, so the planner has only the signature to go by.
    if (!digest.isEmpty()) localHashState.insert(path, digest);
  }

  // The record, signature and digest exactly as the last run left them for
  // the local file at `path` of root A, in step with the cloud entry that
  // cloud() lists by default under `cloudId`.
  void inStep(const QString& path, const QString& cloudId, const QString& digest = {}) {
    // Takes the record from the scan itself, so file() must have run first; a path that the scan
    // does not hold adds nothing and reports nothing. Only root A is searched.
    const LocalScan& scan = root().local;
    for (qsizetype i = 0; i < scan.size(); ++i) {
      if (scan.cloudPath(i) != path) continue;
      FerrolynFile::Fields f = scan.record(i).fields();
      f.cloudFileId = cloudId;
      f.cloudSizeBytes = 7;
      f.cloudUpdatedAt = DateTime::fromMilliseconds(5000, true);
      index.append(FerrolynFile(f));
      // Built from the scanned size and time with the store's own function, so it matches whatever
      // file() was given, not just the defaults.
      localState.insert(path, FerrolynFileStore::_localSignature(f.sizeBytes, f.modifiedAt));
      if (!digest.isEmpty()) localHashState.insert(path, digest);
    }
  }
};

// Turns a step into one line of text, so that a case can list its expected steps as strings and a
// mismatch reads well. Fields that a kind does not print are not checked by the cases.
std::string show(const SyncAction& a) {
  const std::string path = a.cloudPath.toStdString();
  switch (a.kind) {
    case Kind::UploadNew:
      return "upload-new " + path;
    case Kind::UploadReplacing:
      return "upload-replacing " + path + " over " + a.cloudId.value_or(QString()).toStdString();
    case Kind::RefreshRecord:
      // A missing digest shows as "none", a missing cloud id as nothing after "id=".
      return "refresh " + path + " id=" + a.file.cloudFileId().value_or(QString()).toStdString() +
             " size=" + std::to_string(a.file.cloudSizeBytes()) + " digest=" + a.digest.value_or(QStringLiteral("none")).toStdString();
    case Kind::Download:
      // The " from" part appears only when the cloud entry is spelled differently from the path it
      // is filed under, as with Docs//x.txt for Docs/x.txt.
      return "download " + path + " to " + a.target.toStdString() +
             (a.remote->relativePath() == a.cloudPath ? "" : " from " + a.remote->relativePath().toStdString());
    case Kind::UpdateFromCloud:
      return "update " + path + " from " + a.cloudId.value_or(QString()).toStdString() + " at " + a.target.toStdString();
    case Kind::Conflict:
      return "conflict " + path + " with " + a.cloudId.value_or(QString()).toStdString() + " at " + a.target.toStdString();
    case Kind::CompareContent:
      return "compare " + path + " with " + a.cloudId.value_or(QString()).toStdString() + " at " + a.target.toStdString();
    case Kind::Skip:
      return "skip " + path + ": " + a.message.toStdString();
    case Kind::Forget:
      return "forget " + path;
  }
  // Reached only by a value outside the listed kinds.
  return "?";
}

// One row of the table. `arrange` is a plain function pointer, so its lambda can capture nothing,
// and `expected` holds the steps in the order of the plan.
struct PlanCase {
  const char* name;
  void (*arrange)(PlanInput&);
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

// The message for a cloud entry that loses its local file to another entry. `path` is the skipped
// spelling and `owner` the winning one; the two are equal when two entries share one path.
std::string alias(const std::string& path, const std::string& owner) {
  return "Der Cloud-Pfad „" + path + "“ führt zur selben lokalen Datei wie „" + owner + "“ und wird übersprungen.";
}

// The names lie on either side of the 255-byte limit: 300 is refused, 250 fits.
const std::string kLongName(300, 'n');
const std::string kFittingName(250, 'n');

// Must stay below the two names above and before the suite is instantiated: globals of one source
// file are constructed in order of definition, and these rows read the names while they are built.
const std::vector<PlanCase> kCases = {
    // --- local files ---
    {"NewFileGoesUpAsNew", [](PlanInput& in) { in.file("a.txt"); }, {"upload-new a.txt"}},
    {"UnchangedFileRefreshesItsRecordFromTheCloud",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       // Signature, id, size and instant all agree, so nothing moves. The record is still
       // rewritten because its cloud time is in local form, and the stored digest is carried over.
       in.remembered("a.txt", "c1", "d-old");
     },
     {"refresh a.txt id=c1 size=7 digest=d-old"}},
    {"TouchedFileWithTheSameDigestSendsNothing",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 5, 2000);
       // Digests are keyed by local path and are given here as input; the plan does not read the
       // file. The signature 5:2000 differs from 5:1000, but the equal digest shows that the
       // content is the same.
       in.root().digests.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("d-old"));
       in.cloud("c1", "a.txt");
       in.remembered("a.txt", "c1", "d-old");
     },
     {"refresh a.txt id=c1 size=7 digest=d-old"}},
    {"EditedFileReplacesItsCloudCopy",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 5, 2000);
       // Signature and digest both differ from the stored ones, while c1 is still the recorded
       // version, so the upload may replace it.
       in.root().digests.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("d-new"));
       in.cloud("c1", "a.txt");
       in.remembered("a.txt", "c1", "d-old");
     },
     {"upload-replacing a.txt over c1"}},
    {"ChangedFileWithoutStoredDigestGoesUp",
     [](PlanInput& in) {
       // Size 6 gives the signature 6:1000 against 5:1000. With no digest to prove the content
       // equal, the file counts as edited.
       in.file("a.txt", QStringLiteral("A"), 6);
       in.cloud("c1", "a.txt");
       in.remembered("a.txt", "c1");
     },
     {"upload-replacing a.txt over c1"}},
    {"UnchangedFileWithoutAnyCloudIdGoesUp",
     [](PlanInput& in) {
       in.file("a.txt");
       // An empty id means the file never reached the cloud as far as the record tells, so the
       // matching signature does not hold the upload back.
       in.remembered("a.txt", QString());
     },
     {"upload-new a.txt"}},
    {"FileWhoseCloudCopyVanishedKeepsItsIdAndStaysLocal",
     [](PlanInput& in) {
       in.file("a.txt");
       // The list is empty, so c-gone no longer exists there. The file is neither uploaded again
       // nor removed, and size 7 comes from the record.
       in.remembered("a.txt", "c-gone");
     },
     {"refresh a.txt id=c-gone size=7 digest=none"}},
    {"RememberedIdFindsAnEntryThatMoved",
     [](PlanInput& in) {
       in.file("a.txt");
       // The entry is found by its id, and its size 11 replaces the recorded 7 without an update
       // step. As its path has no local file, it also comes down there as a file of its own.
       in.cloud("c1", "elsewhere/a.txt", 11);
       in.remembered("a.txt", "c1");
     },
     {"refresh a.txt id=c1 size=11 digest=none", "download elsewhere/a.txt to /r/A/elsewhere/a.txt"}},

    {"FileInStepOnBothSidesTakesNoStep",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       in.file("b.txt");
       in.cloud("c2", "b.txt");
       // No digest is stored for b.txt. That alone does not take a file out of step.
       in.inStep("b.txt", "c2");
     },
     {}},
    {"RecordReadBackInLocalTimeIsRefreshedInsteadOfLeftInStep",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       // The instant stays 5000 ms and only its form changes from UTC to local, which is enough
       // for a rewrite.
       in.index.last() = in.index.last().copyWith(
           [](FerrolynFile::Fields& f) { f.cloudUpdatedAt = DateTime::fromMilliseconds(5000, false); });
     },
     {"refresh a.txt id=c1 size=7 digest=d1"}},
    {"TouchedFileWithTheSameDigestRefreshesItsSignature",
     [](PlanInput& in) {
       in.file("a.txt");
       in.root().digests.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("d1"));
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       // Replaces the signature 5:1000 that inStep() stored. The equal digest rules out an upload,
       // and the refresh is what brings the signature up to date.
       in.localState.insert(QStringLiteral("a.txt"), QStringLiteral("5:999"));
     },
     {"refresh a.txt id=c1 size=7 digest=d1"}},
    {"TwoRecordsForOnePathAreRefreshedEvenInStep",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       // Each copy alone would be in step. The pair leads to a single refresh, not to one per
       // record.
       in.index.append(in.index.last());
     },
     {"refresh a.txt id=c1 size=7 digest=d1"}},

    // --- both sides ---
    {"CloudEditOfAnUnchangedFileComesDown",
     [](PlanInput& in) {
       in.file("a.txt");
       // The local signature still matches, and the cloud has 9 bytes at 6000 ms against the
       // recorded 7 at 5000, so only the cloud side changed.
       in.cloud("c1", "a.txt", 9, 6000);
       in.remembered("a.txt", "c1", "d-old");
     },
     {"update a.txt from c1 at /r/A/a.txt"}},
    {"NewCloudIdWithTheSameTimeAndSizeIsAnotherVersion",
     [](PlanInput& in) {
       in.file("a.txt");
       // Size 7 and time 5000 equal the record's; the id is the only difference.
       in.cloud("c2", "a.txt");
       in.remembered("a.txt", "c1", "d-old");
     },
     {"update a.txt from c2 at /r/A/a.txt"}},
    {"NewerCloudTimeAloneIsAnotherVersion",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt", 7, 6000);
       in.remembered("a.txt", "c1", "d-old");
     },
     {"update a.txt from c1 at /r/A/a.txt"}},
    // Two entries of one path and one time: the list cannot tell which is
    // newer, so the one the record names stays the file's own.
    {"OfTwoEntriesOfOneTimeTheRecordedOneIsTheFilesOwn",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.cloud("c2", "a.txt");
       in.inStep("a.txt", "c2", "d1");
     },
     {"skip a.txt: " + alias("a.txt", "a.txt")}},
    {"ANewerEntryBesideTheRecordedOneIsAnotherVersion",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c2", "a.txt");
       // At 6000 ms this entry is newer than c2 at 5000, so being recorded no longer keeps c2 as
       // the file's own. The file follows c1, and c2 is skipped as the loser of the path.
       in.cloud("c1", "a.txt", 7, 6000);
       in.inStep("a.txt", "c2", "d1");
     },
     {"update a.txt from c1 at /r/A/a.txt", "skip a.txt: " + alias("a.txt", "a.txt")}},
    {"CloudEntryWithoutTimeOrSizeSaysNothingNew",
     [](PlanInput& in) {
       in.file("a.txt");
       // Size 0 and a missing time are no evidence of a change, so the refresh keeps the recorded
       // size 7.
       in.cloud("c1", "a.txt", 0, -1);
       in.remembered("a.txt", "c1", "d-old");
     },
     {"refresh a.txt id=c1 size=7 digest=d-old"}},
    {"TouchedFileWhoseCloudCopyChangedComesDown",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 5, 2000);
       // The equal digest makes the new time harmless: the local side counts as unchanged, and the
       // cloud's version can replace it without a conflict.
       in.root().digests.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("d-old"));
       in.cloud("c1", "a.txt", 9, 6000);
       in.remembered("a.txt", "c1", "d-old");
     },
     {"update a.txt from c1 at /r/A/a.txt"}},
    {"EditsOnBothSidesAreAConflict",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 5, 2000);
       // The only difference from the case before is this digest. It proves a local edit, so
       // neither side may overwrite the other.
       in.root().digests.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("d-new"));
       in.cloud("c1", "a.txt", 9, 6000);
       in.remembered("a.txt", "c1", "d-old");
     },
     {"conflict a.txt with c1 at /r/A/a.txt"}},
    {"EditHereOverAnUnchangedCloudCopyGoesUp",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 6);
       in.cloud("c1", "a.txt");
       in.remembered("a.txt", "c1");
     },
     {"upload-replacing a.txt over c1"}},
    {"UnrecordedFilesOfEqualSizeAreCompared",
     [](PlanInput& in) {
       // Without a record nothing tells which side is older. As both have 7 bytes, only their
       // content can show whether they are the same.
       in.file("a.txt", QStringLiteral("A"), 7);
       in.cloud("c1", "a.txt", 7);
     },
     {"compare a.txt with c1 at /r/A/a.txt"}},
    {"UnrecordedFilesOfDifferentSizeAreAConflict",
     [](PlanInput& in) {
       // 5 bytes and 7 bytes cannot be the same content, so no comparison is planned.
       in.file("a.txt", QStringLiteral("A"), 5);
       in.cloud("c1", "a.txt", 7);
     },
     {"conflict a.txt with c1 at /r/A/a.txt"}},
    {"RecordWithoutCloudIdCountsAsUnrecorded",
     [](PlanInput& in) {
       in.file("a.txt", QStringLiteral("A"), 7);
       in.cloud("c1", "a.txt", 7);
       // A record without an id cannot say which cloud version the file came from, so the case
       // ends like one with no record. The equal size 7 leads to a comparison.
       in.remembered("a.txt", QString());
     },
     {"compare a.txt with c1 at /r/A/a.txt"}},

    // --- cloud files ---
    {"CloudFileWithoutLocalCopyComesDown", [](PlanInput& in) {
       // Adds root A with no files. Without a root there would be nowhere for the entry to go.
       in.root();
       in.cloud("c1", "Sub/d.txt");
     },
     {"download Sub/d.txt to /r/A/Sub/d.txt"}},
    {"OfCloudFilesOfOnePathThePreferredOneComesDown",
     [](PlanInput& in) {
       in.root();
       // Both entries have the same path and time. The one with size 0 loses to the one with size
       // 7 although it is listed first; the steps themselves stay in list order.
       in.cloud("c1", "d.txt", 0);
       in.cloud("c2", "d.txt");
     },
     {"skip d.txt: " + alias("d.txt", "d.txt"), "download d.txt to /r/A/d.txt"}},

    {"OfCloudFilesOfALocalFilesPathTheOthersAreSkipped",
     [](PlanInput& in) {
       // 7 bytes match c2, the preferred entry, hence a comparison. The step for the local file
       // comes before the skip of c1, although c1 is listed first.
       in.file("d.txt", QStringLiteral("A"), 7);
       in.cloud("c1", "d.txt", 0);
       in.cloud("c2", "d.txt");
     },
     {"compare d.txt with c2 at /r/A/d.txt", "skip d.txt: " + alias("d.txt", "d.txt")}},

    // --- cloud paths that lead to one local file ---
    // The service lists the newest first: "/docs/x.txt" came after "docs/x.txt".
    {"OfFourAliasesTheCleanOneComesDownWhereverItIsListed",
     [](PlanInput& in) {
       // All four spellings lead to docs/x.txt once empty, "." and ".." parts are dropped. The
       // entry already spelled that way wins from second place, and each of the others gets a skip
       // at its own place in the list.
       in.root();
       in.cloud("c2", "/docs/x.txt");
       in.cloud("c1", "docs/x.txt");
       in.cloud("c3", "docs/x.txt/.");
       in.cloud("c4", "../docs/x.txt");
     },
     {"skip /docs/x.txt: " + alias("/docs/x.txt", "docs/x.txt"), "download docs/x.txt to /r/A/docs/x.txt",
      "skip docs/x.txt/.: " + alias("docs/x.txt/.", "docs/x.txt"),
      "skip ../docs/x.txt: " + alias("../docs/x.txt", "docs/x.txt")}},
    {"WithoutACleanAliasTheFirstComesDownUnderTheCleanPath",
     [](PlanInput& in) {
       // Neither spelling below is clean, so the first listed wins. The prefix Docs is cut off for
       // the local target /r/B/x.txt, while the step is filed under Docs/x.txt, where the record
       // belongs.
       in.root(QStringLiteral("B"), QStringLiteral("Docs"));
       in.cloud("c1", "Docs//x.txt");
       in.cloud("c2", "Docs/./x.txt");
     },
     {"download Docs/x.txt to /r/B/x.txt from Docs//x.txt", "skip Docs/./x.txt: " + alias("Docs/./x.txt", "Docs//x.txt")}},
    {"AFileNamedLikeThePrefixComesDownIntoTheRoot",
     [](PlanInput& in) {
       in.root(QStringLiteral("B"), QStringLiteral("Docs"));
       // Nothing is left of this path after the prefix, so the whole name is used inside the root
       // and filed as Docs/Docs. In the next entry the ".." is dropped and does not climb out of
       // Docs.
       in.cloud("c1", "Docs");
       in.cloud("c2", "Docs/../y.txt");
     },
     {"download Docs/Docs to /r/B/Docs from Docs", "download Docs/y.txt to /r/B/y.txt from Docs/../y.txt"}},
    {"ALocalFileKeepsItsPathAndItsAliasesAreSkipped",
     [](PlanInput& in) {
       // The local 5 bytes differ from the 7 of the clean entry c1, so the conflict is with c1,
       // although the alias is listed before it.
       in.file("x.txt");
       in.cloud("c2", "/x.txt");
       in.cloud("c1", "x.txt");
     },
     {"conflict x.txt with c1 at /r/A/x.txt", "skip /x.txt: " + alias("/x.txt", "x.txt")}},
    {"AliasesOfSeveralLocalFilesAreSkippedInListOrder",
     [](PlanInput& in) {
       // Local files are decided first, in path order a, m, x. Aliases follow in the order of the
       // cloud list, so /x.txt comes before ./a.txt although its local file sorts later.
       in.file("a.txt");
       in.file("m.txt");
       in.file("x.txt");
       in.cloud("c1", "a.txt");
       in.cloud("c2", "/x.txt");
       in.cloud("c5", "m.txt");
       in.cloud("c3", "x.txt");
       in.cloud("c4", "./a.txt");
     },
     {"conflict a.txt with c1 at /r/A/a.txt", "conflict m.txt with c5 at /r/A/m.txt", "conflict x.txt with c3 at /r/A/x.txt",
      "skip /x.txt: " + alias("/x.txt", "x.txt"), "skip ./a.txt: " + alias("./a.txt", "a.txt")}},
    {"AnUnchangedFileThatCameFromAnAliasKeepsItsRecord",
     [](PlanInput& in) {
       in.file("x.txt");
       in.cloud("c2", "/x.txt");
       // The record ties the file to the alias by id, so "/x.txt" is neither skipped nor fetched
       // again.
       in.remembered("x.txt", "c2");
     },
     {"refresh x.txt id=c2 size=7 digest=none"}},
    {"AnEditedFileThatCameFromAnAliasGoesUpAsNewNeverOverIt",
     [](PlanInput& in) {
       // Size 6 breaks the signature 5:1000, so the file counts as edited. The recorded entry lies
       // at "/x.txt" and not at "x.txt", so the upload names no entry to replace.
       in.file("x.txt", QStringLiteral("A"), 6);
       in.cloud("c2", "/x.txt");
       in.remembered("x.txt", "c2");
     },
     {"upload-new x.txt"}},
    {"CloudFileOfAnotherRootsPrefixStaysThere",
     [](PlanInput& in) {
       in.root(QStringLiteral("A"));
       // The empty prefix of A would take every path, and A was added first. The longer prefix
       // Docs still wins, so x.txt lands in B and not in /r/A/Docs.
       in.root(QStringLiteral("B"), QStringLiteral("Docs"));
       in.cloud("c1", "Docs/x.txt");
     },
     {"download Docs/x.txt to /r/B/x.txt"}},
    {"CloudNameOver255BytesIsSkipped",
     [](PlanInput& in) {
       in.root();
       // The last part has 300 bytes. The step names the whole cloud path, its message only the
       // part that is too long.
       in.cloud("c1", QString::fromStdString("Sub/" + kLongName));
       in.cloud("c2", QString::fromStdString(kFittingName));
     },
     {"skip Sub/" + kLongName + ": Der Name ist für das lokale Dateisystem zu lang (mehr als 255 Bytes): " + kLongName,
      "download " + kFittingName + " to /r/A/" + kFittingName}},
    {"TargetPathOverTheSystemLimitIsSkipped",
     [](PlanInput& in) {
       in.root();
       QString deep;
       // Each part has 250 bytes and passes the name limit, but 20 parts with their slashes make
       // 5020 bytes, above the 4095 allowed for the whole path.
       for (int i = 0; i < 20; ++i) deep += QString::fromStdString(kFittingName) + u'/';
       in.cloud("c1", deep + QStringLiteral("x.txt"));
     },
     {"skip " + [] {
        std::string deep;
        for (int i = 0; i < 20; ++i) deep += kFittingName + '/';
        return deep + "x.txt: Der lokale Pfad wäre für das Dateisystem zu lang (mehr als 4095 Bytes): /r/A/" + deep +
               "x.txt";
      }()}},

    // --- what is left out ---
    {"SecondLocalFileOfOneCloudPathIsSkippedNamingBoth",
     [](PlanInput& in) {
       in.file("Docs/x.txt", QStringLiteral("A"));
       // Must precede the next file() call, which would otherwise create B without a prefix. With
       // Docs in front, B's x.txt leads to the same cloud path as A's Docs/x.txt, and the root
       // added first keeps it.
       in.root(QStringLiteral("B"), QStringLiteral("Docs"));
       in.file("x.txt", QStringLiteral("B"));
     },
     {"upload-new Docs/x.txt",
      "skip Docs/x.txt: /r/B/x.txt wird übersprungen: /r/A/Docs/x.txt gehört schon zum selben Cloud-Pfad Docs/x.txt."}},
    {"SecondLocalFileOfOneCloudPathInOneRootIsSkipped",
     [](PlanInput& in) {
       in.file("Docs/x.txt");
       // The backslash is part of a single file name here. It becomes a slash in the cloud path,
       // so this file meets the one above, while y.txt has no rival and goes up. The message keeps
       // the local spelling.
       in.file("Docs\\x.txt");
       in.file("Docs\\y.txt");
     },
     {"upload-new Docs/x.txt",
      "skip Docs/x.txt: /r/A/Docs\\x.txt wird übersprungen: /r/A/Docs/x.txt gehört schon zum selben Cloud-Pfad Docs/x.txt.",
      "upload-new Docs/y.txt"}},
    {"UnreadableFileIsSkippedAndKeepsItsRecord",
     [](PlanInput& in) {
       in.file("a.txt");
       // The file stays in the scan, so its path still counts as present: its record is not
       // forgotten and the cloud copy does not come down over it.
       in.root().local.unreadable.insert(QStringLiteral("/r/A/a.txt"), QStringLiteral("kaputt"));
       in.cloud("c1", "a.txt");
       in.remembered("a.txt", "c1", "d-old");
     },
     {"skip a.txt: kaputt"}},
    {"UnlistedFolderKeepsEverythingBelowIt",
     [](PlanInput& in) {
       RootScan& a = in.root();
       // What lies below an unlisted folder is unknown, not gone: in.txt is not fetched and
       // old.txt is not forgotten. The match is by whole path parts, so names that merely begin
       // with "Locked" are handled as usual.
       a.local.unlistedFolders.append({QStringLiteral("/r/A/Locked"), QStringLiteral("Locked")});
       a.local.skipped.append({QStringLiteral("Locked"), QStringLiteral("gesperrt")});
       in.cloud("c1", "Locked/in.txt");
       in.cloud("c2", "Lockedness.txt");
       in.remembered("Locked/old.txt", "c-old");
       in.remembered("Lockedness-old.txt", "c-older");
     },
     {"skip Locked: gesperrt", "download Lockedness.txt to /r/A/Lockedness.txt", "forget Lockedness-old.txt"}},

    // --- forgetting ---
    {"PathGoneEverywhereIsForgotten",
     [](PlanInput& in) {
       in.file("a.txt");
       in.remembered("gone.txt", "c-gone", "d");
       // This path has a signature but no record. It is forgotten too, since leftovers are looked
       // for in the stored state as well as in the index.
       in.localState.insert(QStringLiteral("state-only.txt"), QStringLiteral("1:1"));
     },
     {"upload-new a.txt", "forget gone.txt", "forget state-only.txt"}},
    {"StoredDigestOfAPathWithoutFileIsForgottenBesideFilesInStep",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       // Only a digest is left for this path. It must be found even though the one scanned file is
       // in step and yields no step of its own.
       in.localHashState.insert(QStringLiteral("gone.txt"), QStringLiteral("d2"));
     },
     {"forget gone.txt"}},
    {"RecordUnderAnUntrimmedSpellingOfAScannedPathIsForgotten",
     [](PlanInput& in) {
       in.file("a.txt");
       in.cloud("c1", "a.txt");
       in.inStep("a.txt", "c1", "d1");
       // The record is still found for a.txt, as the trimmed paths agree. The refresh writes it
       // under the clean path, so the old spelling with its spaces has to be forgotten or both
       // would remain.
       in.index.last() = in.index.last().copyWith([](FerrolynFile::Fields& f) { f.relativePath = QStringLiteral(" a.txt "); });
     },
     {"refresh a.txt id=c1 size=7 digest=d1", "forget  a.txt "}},
    {"RecordOfACloudFileThatComesDownStays",
     [](PlanInput& in) {
       in.root();
       in.cloud("c1", "d.txt");
       // There is no local file, but the entry is still listed, so the file comes down again and
       // its record is kept for the download to build on.
       in.remembered("d.txt", "c1", "d1");
     },
     {"download d.txt to /r/A/d.txt"}},
    {"RecordOfACleanPathThatComesDownFromAnAliasStays",
     [](PlanInput& in) {
       in.root();
       in.cloud("c1", "/d.txt");
       // The entry is spelled "/d.txt" and the record "d.txt". The record is kept because the
       // download is filed under the clean path.
       in.remembered("d.txt", "c1");
     },
     {"download d.txt to /r/A/d.txt from /d.txt"}},
    {"CloudFileOfNoRootIsForgottenButNotFetched",
     [](PlanInput& in) {
       // The only root takes paths below Docs, so Other/y.txt belongs to none. Being listed in the
       // cloud does not save its record.
       in.root(QStringLiteral("A"), QStringLiteral("Docs"));
       in.cloud("c1", "Other/y.txt");
       in.remembered("Other/y.txt", "c1");
     },
     {"forget Other/y.txt"}},
};

// These cases run under the name Cases/PlanTest; the plain tests further down keep the bare suite
// name PlanTest.
class PlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTest, Decides) {
  PlanInput in;
  GetParam().arrange(in);
  const RemoteIndex remote(in.remote);
  const SyncPlan plan = planSync(in.roots, remote, StoredSyncState{in.index, in.localState, in.localHashState});
  std::vector<std::string> shown;
  for (const SyncAction& action : plan.actions) shown.push_back(show(action));
  // Compares the order as well as the steps. A mismatch does not end the test, so the checks below
  // still run.
  EXPECT_EQ(shown, GetParam().expected);
  // Nothing that a step touches is forgotten by the same run, nothing is
  // forgotten twice; what the scan itself left out names no record.
  QSet<QString> leftOutByScan;
  // A skip of the scan may name a folder, or a path that an old record also bears, so such paths
  // are exempt from the last check.
  for (const RootScan& root : in.roots) {
    for (const FerrolynSkippedFile& left : root.local.skipped) leftOutByScan.insert(left.path);
  }
  QSet<QString> forgotten;
  for (const SyncAction& action : plan.actions) {
    if (action.kind != Kind::Forget) continue;
    EXPECT_FALSE(forgotten.contains(action.cloudPath)) << show(action);
    forgotten.insert(action.cloudPath);
  }
  // A second pass is needed because a step may stand before the Forget for the same path, when the
  // set was not yet complete.
  for (const SyncAction& action : plan.actions) {
    if (leftOutByScan.contains(action.cloudPath) || action.kind == Kind::Forget) continue;
    EXPECT_FALSE(forgotten.contains(action.cloudPath)) << show(action);
  }
}

// Each case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PlanTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(PlanTest, CountsEveryScannedFileAndNotesDuplicateIndexRecords) {
  PlanInput in;
  in.file("a.txt");
  in.file("b.txt");
  // An unreadable file still counts as scanned, hence 2 below.
  in.root().local.unreadable.insert(QStringLiteral("/r/A/b.txt"), QStringLiteral("kaputt"));
  in.remembered("a.txt", "c1");
  // Trimmed, this is the same path as the record before it, and that makes the index one with
  // duplicates.
  in.remembered(QStringLiteral(" a.txt "), "c2");
  const RemoteIndex remote(in.remote);
  const SyncPlan plan = planSync(in.roots, remote, StoredSyncState{in.index, in.localState, in.localHashState});
  EXPECT_EQ(plan.localFiles, 2);
  EXPECT_TRUE(plan.indexHasDuplicates);
}

TEST(PlanTest, CountsFilesInStepAsCheckedWithoutAStep) {
  PlanInput in;
  in.file("a.txt");
  in.file("b.txt");
  in.file("c.txt");
  in.cloud("c1", "a.txt");
  in.cloud("c2", "b.txt");
  in.inStep("a.txt", "c1", "d1");
  in.inStep("b.txt", "c2");
  // c.txt has neither a cloud entry nor a record, so the 3 scanned files split into 2 in step and
  // 1 upload.
  const RemoteIndex remote(in.remote);
  const SyncPlan plan = planSync(in.roots, remote, StoredSyncState{in.index, in.localState, in.localHashState});
  EXPECT_EQ(plan.localFiles, 3);
  EXPECT_EQ(plan.inStep, 2);
  // Stops the test here when the plan is empty, since front() needs an element.
  ASSERT_EQ(plan.actions.size(), 1u);
  EXPECT_EQ(show(plan.actions.front()), "upload-new c.txt");
}

}  // namespace

namespace {

// A saved index comes sorted by path and is walked along with the scans;
// any other order is looked up by path. Both must find the same records,
// root after root.
TEST(PlanTest, FindsTheSameRecordsWhateverTheIndexOrder) {
  PlanInput in;
  // B is added before A, so the scans do not follow the path order of the index: the paths of B
  // begin with "zweit/" and sort near its end, yet B is the first root.
  in.root(QStringLiteral("B"), QStringLiteral("zweit"));
  for (const char* below : {"z.txt", "a.txt", "m/n.txt", "c.txt", "m/a.txt"}) in.file(QString::fromUtf8(below));
  for (const char* below : {"b.txt", "y.txt", "a.txt"}) in.file(QString::fromUtf8(below), QStringLiteral("B"));
  in.cloud("c-a", "a.txt");
  in.cloud("c-c", "c.txt");
  in.cloud("c-n", "m/n.txt");
  in.cloud("c-z", "z.txt");
  in.cloud("c-zb", "zweit/b.txt");
  in.cloud("c-zy", "zweit/y.txt");
  in.inStep("a.txt", "c-a", "d-a");
  in.inStep("z.txt", "c-z");
  in.inStep("m/n.txt", "c-n");
  // The recorded time 4000 is older than the entry's 5000, so this file needs an update. With it,
  // the three files in step and the refreshes for B, the plan mixes several kinds of step.
  in.remembered("c.txt", "c-c", "d-c", 7, 4000);
  // inStep() searches root A only, so records for B are made here and end in a refresh.
  // zweit/a.txt and m/a.txt get no record at all, and gone.txt below has no file.
  in.remembered("zweit/y.txt", "c-zy");
  in.remembered("zweit/b.txt", "c-zb");
  in.remembered("gone.txt", "c-gone");
  const RemoteIndex remote(in.remote);
  // Only the index order varies between calls; the scans, the cloud list and both state maps stay
  // the same.
  const auto planned = [&](const QList<FerrolynFile>& index) {
    const SyncPlan plan = planSync(in.roots, remote, StoredSyncState{index, in.localState, in.localHashState});
    std::vector<std::string> shown;
    for (const SyncAction& action : plan.actions) shown.push_back(show(action));
    // Files in step leave no trace among the steps, so their number is added as a last line and
    // compared with them.
    shown.push_back("in step: " + std::to_string(plan.inStep));
    return shown;
  };
  QList<FerrolynFile> sorted = in.index;
  std::sort(sorted.begin(), sorted.end(),
            [](const FerrolynFile& a, const FerrolynFile& b) { return a.relativePath() < b.relativePath(); });
  QList<FerrolynFile> reversed(sorted.rbegin(), sorted.rend());
  const std::vector<std::string> fromSorted = planned(sorted);
  // a.txt, z.txt and m/n.txt. Checking the number keeps the comparisons below from agreeing on
  // plans that found no file in step.
  EXPECT_EQ(fromSorted.back(), "in step: 3");
  EXPECT_EQ(fromSorted, planned(reversed));
  // The order in which the records were added is neither ascending nor descending.
  EXPECT_EQ(fromSorted, planned(in.index));
}

}  // namespace

namespace {

struct RecordChange {
  const char* name;
  void (*change)(FerrolynFile::Fields&);
};

// A file in step takes no step only while its record says exactly what a
// refresh would write: one field off in any part, and it is written anew.
TEST(PlanTest, ARecordOffInAnyFieldIsNotInStep) {
  // "as stored" is the control: it shows that the untouched record is in step, so each other row
  // fails for its one change. Some rows keep the meaning and alter only the form, such as UTC for
  // the same instant or a blank before c1.
  const std::vector<RecordChange> changes = {
      {"as stored", [](FerrolynFile::Fields&) {}},
      {"id", [](FerrolynFile::Fields& f) { f.id = QStringLiteral("eigene-id"); }},
      {"name", [](FerrolynFile::Fields& f) { f.name = QStringLiteral("b.txt"); }},
      {"local path", [](FerrolynFile::Fields& f) { f.localPath = QStringLiteral("/r/B/a.txt"); }},
      {"MIME type", [](FerrolynFile::Fields& f) { f.mimeType = QStringLiteral("text/html"); }},
      {"no MIME type", [](FerrolynFile::Fields& f) { f.mimeType.reset(); }},
      {"size", [](FerrolynFile::Fields& f) { f.sizeBytes = 6; }},
      {"modified", [](FerrolynFile::Fields& f) { f.modifiedAt = DateTime::fromMilliseconds(1001, false); }},
      {"modified in UTC", [](FerrolynFile::Fields& f) { f.modifiedAt = f.modifiedAt.toUtc(); }},
      {"cloud id untrimmed", [](FerrolynFile::Fields& f) { f.cloudFileId = QStringLiteral(" c1"); }},
      {"cloud time in local time", [](FerrolynFile::Fields& f) { f.cloudUpdatedAt = f.cloudUpdatedAt->toLocal(); }},
      {"online only", [](FerrolynFile::Fields& f) { f.isOnlineOnly = true; }},
  };
  // Each row starts from a fresh input, so one change cannot carry over into the next.
  for (const RecordChange& c : changes) {
    PlanInput in;
    in.file(QStringLiteral("a.txt"));
    in.cloud("c1", "a.txt");
    in.inStep(QStringLiteral("a.txt"), QStringLiteral("c1"), QStringLiteral("d1"));
    // Only the index record is altered. Signature and digest still fit the file, so even a record
    // with size 6 or time 1001 leads to a refresh and not to an upload.
    FerrolynFile::Fields fields = in.index.last().fields();
    c.change(fields);
    in.index.last() = FerrolynFile(fields);
    const RemoteIndex remote(in.remote);
    const SyncPlan plan = planSync(in.roots, remote, StoredSyncState{in.index, in.localState, in.localHashState});
    const bool asStored = std::string(c.name) == "as stored";
    EXPECT_EQ(plan.inStep, asStored ? 1 : 0) << c.name;
    // Guards front() below. A mismatch ends the whole test, so the rows after it do not run.
    ASSERT_EQ(plan.actions.size(), asStored ? 0u : 1u) << c.name;
    // Every altered row expects the same line, with the id trimmed back to c1: the refresh writes
    // the right values whatever was wrong in the record.
    if (!asStored) EXPECT_EQ(show(plan.actions.front()), "refresh a.txt id=c1 size=7 digest=d1") << c.name;
  }
}

}  // namespace
