#include "services/sync_plan.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cstdint>

#include "services/ferrolyn_file_store.h"

namespace {

using Kind = SyncAction::Kind;

// Longest file name and path the system takes, in bytes.
constexpr qsizetype kNameMax = NAME_MAX;
constexpr qsizetype kPathMax = PATH_MAX - 1;

SyncAction skip(const QString& cloudPath, const QString& message) {
  SyncAction action;
  action.kind = Kind::Skip;
  action.cloudPath = cloudPath;
  action.message = message;
  return action;
}

// Why the download target cannot be written on this system, if it cannot.
std::optional<QString> unfitTarget(const QString& rootPath, const QString& target) {
  const QString below = target.sliced(std::min(rootPath.size(), target.size()));
  for (QStringView segment : QStringView(below).split(u'/', Qt::SkipEmptyParts)) {
    if (QFile::encodeName(segment.toString()).size() > kNameMax) {
      return QStringLiteral("Der Name ist für das lokale Dateisystem zu lang (mehr als %1 Bytes): %2")
          .arg(kNameMax)
          .arg(segment);
    }
  }
  if (QFile::encodeName(target).size() > kPathMax) {
    return QStringLiteral("Der lokale Pfad wäre für das Dateisystem zu lang (mehr als %1 Bytes): %2").arg(kPathMax).arg(target);
  }
  return std::nullopt;
}

// Whether `path` lies below `prefix` (any path for none) and has nothing
// to clean: no "\", no empty, "." or ".." segment.
bool isPlainBelow(QStringView path, QStringView prefix) {
  if (!prefix.isEmpty()) {
    if (path.size() <= prefix.size() || !path.startsWith(prefix) || path[prefix.size()] != u'/') return false;
    path = path.sliced(prefix.size() + 1);
  }
  qsizetype start = 0;
  for (qsizetype i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == u'\\') return false;
    if (i == path.size() || path[i] == u'/') {
      const QStringView segment = path.sliced(start, i - start);
      if (segment.isEmpty() || segment == u"." || segment == u"..") return false;
      start = i + 1;
    }
  }
  return true;
}

// The cloud path that the scan gives the local copy of `cloudPath` in a
// root with `prefix`: "x" for "x", "/x", "x/." and "../x".
QString cleanedForRoot(const QString& cloudPath, const QString& prefix) {
  // Almost every listed path is clean already; splitting and joining
  // 100,000 of them would cost more than the rest of the plan.
  if (isPlainBelow(cloudPath, prefix)) return cloudPath;
  const QStringList parts =
      FerrolynFileStore::_safeRelativeParts(FerrolynFileStore::_localRelativePathForRoot(cloudPath, prefix));
  return FerrolynFileStore::_joinCloudPath(prefix, parts.join(u'/'));
}

// Whether the cloud entry at a recorded path is another version than the
// one the record was made from. A missing time or size says nothing. The
// ids come trimmed.
bool cloudChangedSince(const FerrolynFile& record, const QString& recordedId, const RemoteCloudFile& entry,
                       const QString& entryId) {
  if (entryId != recordedId) return true;
  if (entry.size > 0 && entry.size != record.cloudSizeBytes()) return true;
  const std::optional<DateTime>& recordedAt = record.cloudUpdatedAt();
  return entry.updatedAt && recordedAt && entry.updatedAt->compareInstant(*recordedAt) != 0;
}

// Finds the keys of a state map that are asked for in order by walking
// along it, as a scan hands its paths over; a key before the last one
// asked for (the next root's) starts from the top again.
class StateCursor {
 public:
  explicit StateCursor(const IndexStateMap& map) : map_(map), at_(map.cbegin()) {}

  IndexStateMap::const_iterator find(const QString& key) {
    if (key < last_) at_ = map_.cbegin();
    last_ = key;
    const IndexStateMap::const_iterator end = map_.cend();
    while (at_ != end && at_.key() < key) ++at_;
    return at_ != end && at_.key() == key ? at_ : end;
  }

 private:
  const IndexStateMap& map_;
  IndexStateMap::const_iterator at_;
  QString last_;
};

bool below(const QString& path, const QString& folder) {
  return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

class Planner {
 public:
  Planner(const QList<RootScan>& roots, const RemoteIndex& remote, const StoredSyncState& stored)
      : roots_(roots), remote_(remote), stored_(stored), signatures_(stored.localState), digests_(stored.localHashState) {
    // A saved index is sorted by path, each path once and plain: the
    // scans, sorted too, then find their records by walking along it.
    indexSorted_ = std::adjacent_find(stored.index.begin(), stored.index.end(), [](const FerrolynFile& a, const FerrolynFile& b) {
                     return !(a.relativePath() < b.relativePath());
                   }) == stored.index.end() &&
                   std::all_of(stored.index.begin(), stored.index.end(), [](const FerrolynFile& record) {
                     const QString& path = record.relativePath();
                     return !path.isEmpty() && !path.front().isSpace() && !path.back().isSpace();
                   });
    if (indexSorted_) return;
    indexByPath_.reserve(stored.index.size());
    for (const FerrolynFile& record : stored.index) {
      const QString path = record.relativePath().trimmed();
      // Trimming only drops characters: the same length is the same text.
      if (path.size() != record.relativePath().size()) allIndexPathsPlain_ = false;
      if (path.isEmpty()) {
        allIndexPathsPlain_ = false;
        continue;
      }
      const FerrolynFile*& slot = indexByPath_[path];
      if (slot) plan_.indexHasDuplicates = true;
      slot = &record;
    }
  }

  SyncPlan plan() {
    localRootOf_.assign(static_cast<std::size_t>(remote_.files.size()), -1);
    belongs_.assign(static_cast<std::size_t>(remote_.files.size()), false);
    for (const RootScan& root : roots_) {
      if (!root.prefix.isEmpty()) prefixes_.insert(root.prefix);
    }
    // Two roots may give files one cloud path; within a root they lie
    // side by side in the scan's order.
    if (roots_.size() > 1) {
      qsizetype localFiles = 0;
      for (const RootScan& root : roots_) localFiles += root.local.size();
      claimedBy_.reserve(localFiles);
    }
    for (qsizetype i = 0; i < roots_.size(); ++i) planRoot(roots_.at(i), i);
    planForgetting();
    return std::move(plan_);
  }

 private:
  qsizetype entryIndex(const RemoteCloudFile* entry) const { return entry - remote_.files.data(); }

  // Whether root `rootIndex` scanned a file at `cleanPath`, where the list
  // has `listed`, if anything. Each scanned file marks the entry listed
  // under its own path.
  bool hasLocalFile(qsizetype rootIndex, const QString& cleanPath, const RemoteCloudFile* listed) const {
    if (listed) return localRootOf_[static_cast<std::size_t>(entryIndex(listed))] == rootIndex;
    return roots_.at(rootIndex).local.hasCloudPath(cleanPath);
  }

  void planRoot(const RootScan& root, qsizetype rootIndex) {
    for (const FerrolynSkippedFile& left : root.local.skipped) plan_.actions.push_back(skip(left.path, left.message));

    for (qsizetype i = 0; i < root.local.size(); ++i) planLocal(root, rootIndex, i);

    for (const UnlistedFolder& folder : root.local.unlistedFolders) unlistedCloudPaths_.append(folder.cloudPath);
    const QString cleanRoot = QDir::cleanPath(root.root.path);
    struct Entry {
      const RemoteCloudFile* entry;
      QString cleanPath;
      const RemoteCloudFile* listedAtCleanPath;
    };
    // Entries whose paths lead to one local file ("x", "/x", "x/.",
    // "../x"): one of them comes down, the others are left out for good.
    // Nearly every entry is the only one of its clean path, listed under
    // it: that one is its own owner and needs no table.
    std::vector<Entry> belonging;
    // Entries found by a scanned file of this root under their own clean
    // path, by position: only a contended path asks more of them, so they
    // take no text of their own, for each of 100,000 entries.
    std::vector<std::uint32_t> found;
    QSet<QString> contended;
    for (const RemoteCloudFile& entry : remote_.files) {
      const QString path = entry.relativePath();
      if (!FerrolynFileStore::_remoteBelongsToRoot(path, root.prefix, prefixes_)) continue;
      const auto at = static_cast<std::size_t>(entryIndex(&entry));
      belongs_[at] = true;
      // The entry preferred at its path, without a look-up.
      if (localRootOf_[at] == rootIndex && isPlainBelow(path, root.prefix)) {
        found.push_back(static_cast<std::uint32_t>(at));
        continue;
      }
      QString cleanPath = cleanedForRoot(path, root.prefix);
      const RemoteCloudFile* listed = remote_.withPath(cleanPath);
      if (&entry != listed) contended.insert(cleanPath);
      belonging.push_back({&entry, std::move(cleanPath), listed});
    }
    // Those of them at a contended path join the others, in list order.
    if (!contended.isEmpty()) {
      for (const std::uint32_t at : found) {
        const RemoteCloudFile* entry = &remote_.files[at];
        QString path = entry->relativePath();
        if (contended.contains(path)) belonging.push_back({entry, std::move(path), entry});
      }
      std::sort(belonging.begin(), belonging.end(), [](const Entry& a, const Entry& b) { return a.entry < b.entry; });
    }
    found = {};
    struct Candidate {
      const RemoteCloudFile* entry;
      QString target;
      QString cleanPath;
    };
    std::vector<Candidate> candidates;
    QHash<QString, std::size_t> chosen;  // clean path -> candidate
    for (Entry& listed : belonging) {
      const RemoteCloudFile& entry = *listed.entry;
      const bool alone = !contended.contains(listed.cleanPath);
      // A scanned file at the clean path is where the entry would land: that
      // place exists and was listed. Only a download needs its target.
      QString target;
      if (!hasLocalFile(rootIndex, listed.cleanPath, listed.listedAtCleanPath)) {
        const QString path = entry.relativePath();
        const std::optional<QString> local = FerrolynFileStore::_localTargetForRoot(path, root.prefix, root.root.path);
        if (!local) continue;
        if (std::any_of(root.local.unlistedFolders.begin(), root.local.unlistedFolders.end(),
                        [&](const UnlistedFolder& folder) { return below(*local, folder.localPath); })) {
          continue;
        }
        if (const std::optional<QString> unfit = unfitTarget(cleanRoot, *local)) {
          plan_.actions.push_back(skip(path, *unfit));
          continue;
        }
        target = *local;
      } else if (alone) {
        continue;
      }
      Candidate candidate{&entry, std::move(target), std::move(listed.cleanPath)};
      // The entry with the clean path wins wherever the list has it (the
      // preferred one of several); else the first alias in list order.
      if (!alone) {
        const auto owner = chosen.constFind(candidate.cleanPath);
        if (owner == chosen.cend() || &entry == listed.listedAtCleanPath) {
          chosen.insert(candidate.cleanPath, candidates.size());
        }
      }
      candidates.push_back(std::move(candidate));
    }
    belonging = {};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& candidate = candidates[i];
      const auto owner = chosen.constFind(candidate.cleanPath);
      if (owner != chosen.cend() && *owner != i) {
        const Candidate& kept = candidates[*owner];
        const QString path = candidate.entry->relativePath();
        plan_.actions.push_back(skip(path,
                                     QStringLiteral("Der Cloud-Pfad „%1“ führt zur selben lokalen Datei wie „%2“ und wird "
                                                    "übersprungen.")
                                         .arg(path, kept.entry->relativePath())));
        continue;
      }
      if (!candidate.entry->hasPath(candidate.cleanPath)) ownedCleanPaths_.append(candidate.cleanPath);
      if (candidate.target.isEmpty()) continue;
      SyncAction action;
      action.kind = Kind::Download;
      action.cloudPath = candidate.cleanPath;
      action.remote = candidate.entry;
      action.target = candidate.target;
      action.root = rootIndex;
      plan_.actions.push_back(std::move(action));
    }
  }

  // The local path of the file that owns the cloud path `path` of the
  // file at `at` before it, if another does.
  std::optional<QString> claimant(const RootScan& root, qsizetype at, const QString& path) {
    if (roots_.size() > 1) {
      const auto claimed = claimedBy_.constFind(path);
      if (claimed != claimedBy_.cend()) return *claimed;
      claimedBy_.insert(path, root.local.localPath(at));
      return std::nullopt;
    }
    qsizetype first = at;
    while (first > 0 && root.local.sameCloudPath(first - 1, at)) --first;
    if (first == at) return std::nullopt;
    return root.local.localPath(first);
  }

  // The index record of `path`, if any.
  const FerrolynFile* recordAt(const QString& path) {
    if (!indexSorted_) return indexByPath_.value(path, nullptr);
    const QList<FerrolynFile>& index = stored_.index;
    const auto byPath = [](const FerrolynFile& record, const QString& p) { return record.relativePath() < p; };
    // Within a root the paths come in order; the next root starts anew.
    if (path < lastLookedUp_) {
      indexAt_ = std::lower_bound(index.begin(), index.end(), path, byPath) - index.begin();
    } else {
      while (indexAt_ < index.size() && byPath(index.at(indexAt_), path)) ++indexAt_;
    }
    lastLookedUp_ = path;
    return indexAt_ < index.size() && index.at(indexAt_).relativePath() == path ? &index.at(indexAt_) : nullptr;
  }

  // The entry at `path` that the file's record names, where the list holds
  // it beside the preferred one and nothing orders the two (the same time):
  // the other one is no newer version, and must not come down over the file.
  // Both ids come trimmed.
  const RemoteCloudFile* ownEntry(const QString& path, const RemoteCloudFile* preferred, const QString& preferredId,
                                  const QString& recordedId) const {
    if (!preferred || recordedId.isEmpty() || preferredId == recordedId) return preferred;
    const RemoteCloudFile* recorded = remote_.withId(recordedId);
    if (!recorded || !recorded->hasPath(path)) return preferred;
    return FerrolynFileStore::_preferRemote(*recorded, *preferred) ? preferred : recorded;
  }

  void planLocal(const RootScan& root, qsizetype rootIndex, qsizetype at) {
    const LocalScan& scan = root.local;
    const QString path = scan.cloudPath(at);
    ++plan_.localFiles;
    const RemoteCloudFile* listedAtPath = remote_.withPath(path);
    if (listedAtPath) localRootOf_[static_cast<std::size_t>(entryIndex(listedAtPath))] = rootIndex;
    // Overlapping roots or a "\" in a name: the first file in run order
    // owns the cloud path; sending both would swap the cloud copy each run.
    if (const std::optional<QString> owner = claimant(root, at, path)) {
      plan_.actions.push_back(skip(path, QStringLiteral("%1 wird übersprungen: %2 gehört schon zum selben Cloud-Pfad %3.")
                                             .arg(scan.localPath(at), *owner, path)));
      return;
    }
    const FerrolynFile* previous = recordAt(path);
    const auto storedSignature = signatures_.find(path);
    const auto storedDigest = digests_.find(path);
    // Counted once per path: whether every stored path has a local file.
    if (previous) ++indexPathsScanned_;
    if (storedSignature != stored_.localState.cend()) ++signaturePathsScanned_;
    if (storedDigest != stored_.localHashState.cend()) ++digestPathsScanned_;
    if (!scan.unreadable.isEmpty()) {
      if (const auto unreadable = scan.unreadable.constFind(scan.localPath(at)); unreadable != scan.unreadable.cend()) {
        plan_.actions.push_back(skip(path, *unreadable));
        return;
      }
    }

    // Compared as stored, without making texts: almost every file of a run
    // has the signature and digest of the last one.
    const bool sameSignature =
        storedSignature != stored_.localState.cend() &&
        storedSignature.isSignature(scan.sizeBytes(at), scan.modifiedMilliseconds(at));
    const bool hasDigest = storedDigest != stored_.localHashState.cend() && !storedDigest.isEmptyText();
    bool changed = !sameSignature;
    std::optional<QString> freshDigest;
    if (changed && hasDigest) {
      const auto fresh = root.digests.constFind(scan.localPath(at));
      if (fresh != root.digests.cend()) {
        if (*fresh == *storedDigest) changed = false;
        freshDigest = *fresh;
      }
    }

    const std::optional<QString> previousId = previous ? previous->cloudFileId() : std::nullopt;
    std::optional<QString> cloudId;
    if (previousId) cloudId = previousId->trimmed();
    const QString recordedId = cloudId.value_or(QString());
    const QString listedId = listedAtPath ? listedAtPath->id().trimmed() : QString();
    const RemoteCloudFile* remote = ownEntry(path, listedAtPath, listedId, recordedId);
    if (!remote && !recordedId.isEmpty()) remote = remote_.withId(recordedId);
    const QString remoteId = !remote ? QString() : remote == listedAtPath ? listedId : remote->id().trimmed();
    if (!remoteId.isEmpty()) cloudId = remoteId;
    // The file came down from an entry with an unclean path of its own
    // ("/x" for "x"): new bytes go up under the clean path, never over it.
    const bool fromAlias =
        remote && !remote->hasPath(path) && cleanedForRoot(remote->relativePath(), root.prefix) == path;

    SyncAction action;
    action.cloudPath = path;
    action.previous = previous;
    action.root = rootIndex;
    action.identity = scan.identity(at);
    const FerrolynFile local = scan.record(at, path);
    const bool recorded = !recordedId.isEmpty();
    // Only an entry under exactly this path is another version of the file;
    // an alias's bytes never go over it, nor its over the alias.
    const RemoteCloudFile* atPath = remote && remote->hasPath(path) ? remote : nullptr;
    if (atPath && !remoteId.isEmpty()) {
      if (!recorded) {
        // Copies made elsewhere, or a first run on a machine that already
        // holds them: different sizes cannot be the same content.
        planBothSides(action, local, *atPath, atPath->size == local.sizeBytes() ? Kind::CompareContent : Kind::Conflict);
        return;
      }
      if (cloudChangedSince(*previous, recordedId, *atPath, remoteId)) {
        planBothSides(action, local, *atPath, changed ? Kind::Conflict : Kind::UpdateFromCloud);
        return;
      }
    }
    if (!cloudId || cloudId->isEmpty() || changed) {
      action.kind = cloudId && !cloudId->isEmpty() && !fromAlias ? Kind::UploadReplacing : Kind::UploadNew;
      if (action.kind == Kind::UploadReplacing) action.cloudId = cloudId;
      action.file = local;
      push(std::move(action));
      return;
    }
    const std::int64_t cloudSize = remote && remote->size > 0 ? remote->size
                                   : previous                 ? previous->cloudSizeBytes()
                                                              : local.sizeBytes();
    const std::optional<DateTime> cloudUpdatedAt = remote && remote->updatedAt ? remote->updatedAt
                                                   : previous                  ? previous->cloudUpdatedAt()
                                                                               : std::nullopt;
    // Record, signature and digest would stay as they are: a run over an
    // unchanged tree then takes no step at all. With two records for one
    // path, the refresh also settles which one stays. A fresh digest is
    // only read for a changed signature, so the stored one stays too. The
    // record is compared as its cloud part and the rest: making the
    // refreshed one would read the cloud id again for every file.
    if (sameSignature && !plan_.indexHasDuplicates && previous && previousId == cloudId &&
        previous->cloudSizeBytes() == cloudSize && previous->cloudUpdatedAt() == cloudUpdatedAt &&
        !previous->isOnlineOnly() && previous->withCloudCopy(std::nullopt, 0, std::nullopt) == local) {
      ++plan_.inStep;
      return;
    }
    action.kind = Kind::RefreshRecord;
    action.file = local.withCloudCopy(cloudId, cloudSize, cloudUpdatedAt);
    if (freshDigest) {
      action.digest = std::move(freshDigest);
    } else if (hasDigest) {
      action.digest = *storedDigest;
    }
    push(std::move(action));
  }

  // Adds a step for a local file, with the signature its record gets.
  void push(SyncAction action) {
    action.signature = FerrolynFileStore::_localSignature(action.file.sizeBytes(), action.file.modifiedAt());
    plan_.actions.push_back(std::move(action));
  }

  void planBothSides(SyncAction& action, const FerrolynFile& local, const RemoteCloudFile& entry, Kind kind) {
    action.kind = kind;
    action.file = local;
    action.remote = &entry;
    action.cloudId = entry.id().trimmed();
    action.target = local.localPath();
    push(std::move(action));
  }

  // Everything stored for a path that no root has and no root's cloud part
  // holds is forgotten, except below folders this run could not list.
  void planForgetting() {
    // Each scanned path was counted once for each collection that holds
    // it: when the counts are the sizes, every stored path has a local file.
    if (allIndexPathsPlain_ && !plan_.indexHasDuplicates && indexPathsScanned_ == stored_.index.size() &&
        signaturePathsScanned_ == stored_.localState.size() && digestPathsScanned_ == stored_.localHashState.size()) {
      return;
    }
    QSet<QString> keep;
    for (const RootScan& root : roots_) {
      for (qsizetype i = 0; i < root.local.size(); ++i) keep.insert(root.local.cloudPath(i));
    }
    for (const QString& path : ownedCleanPaths_) keep.insert(path);
    const auto kept = [&](const QString& path) {
      if (keep.contains(path)) return true;
      const RemoteCloudFile* entry = remote_.withPath(path);
      if (entry && belongs_[static_cast<std::size_t>(entryIndex(entry))]) return true;
      return std::any_of(unlistedCloudPaths_.begin(), unlistedCloudPaths_.end(),
                         [&](const QString& folder) { return below(path, folder); });
    };
    QSet<QString> forgotten;
    const auto consider = [&](const QString& path) {
      if (kept(path) || forgotten.contains(path)) return;
      forgotten.insert(path);
      SyncAction action;
      action.kind = Kind::Forget;
      action.cloudPath = path;
      plan_.actions.push_back(std::move(action));
    };
    for (const FerrolynFile& record : stored_.index) consider(record.relativePath());
    for (auto it = stored_.localState.cbegin(); it != stored_.localState.cend(); ++it) consider(it.key());
    for (auto it = stored_.localHashState.cbegin(); it != stored_.localHashState.cend(); ++it) consider(it.key());
  }

  const QList<RootScan>& roots_;
  const RemoteIndex& remote_;
  const StoredSyncState& stored_;
  StateCursor signatures_;
  StateCursor digests_;
  // Records by their trimmed path, unless the index is sorted and plain.
  QHash<QString, const FerrolynFile*> indexByPath_;
  bool indexSorted_ = false;
  qsizetype indexAt_ = 0;
  QString lastLookedUp_;
  bool allIndexPathsPlain_ = true;
  qsizetype indexPathsScanned_ = 0;
  qsizetype signaturePathsScanned_ = 0;
  qsizetype digestPathsScanned_ = 0;
  QSet<QString> prefixes_;
  // Of every scanned cloud path, the local path of the file that has it
  // first (more than one root).
  QHash<QString, QString> claimedBy_;
  // By position in the cloud list: the last root with a scanned file at the
  // entry's path, and whether the entry belongs to any root of the run.
  std::vector<qsizetype> localRootOf_;
  std::vector<bool> belongs_;
  // Clean paths of entries listed under another spelling that come down.
  QStringList ownedCleanPaths_;
  QStringList unlistedCloudPaths_;
  SyncPlan plan_;
};

}  // namespace

SyncPlan planSync(const QList<RootScan>& roots, const RemoteIndex& remote, const StoredSyncState& stored) {
  return Planner(roots, remote, stored).plan();
}
