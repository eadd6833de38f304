#include "services/sync_plan.h"

#include <QDir>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <climits>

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
// one the record was made from. A missing time or size says nothing.
bool cloudChangedSince(const FerrolynFile& record, const RemoteCloudFile& entry) {
  if (entry.id.trimmed() != record.cloudFileId().value_or(QString()).trimmed()) return true;
  if (entry.size > 0 && entry.size != record.cloudSizeBytes()) return true;
  const std::optional<DateTime>& recordedAt = record.cloudUpdatedAt();
  return entry.updatedAt && recordedAt && entry.updatedAt->compareInstant(*recordedAt) != 0;
}

bool below(const QString& path, const QString& folder) {
  return path.size() > folder.size() && path.startsWith(folder) && path.at(folder.size()) == u'/';
}

class Planner {
 public:
  Planner(const RemoteIndex& remote, const StoredSyncState& stored) : remote_(remote), stored_(stored) {
    indexByPath_.reserve(stored.index.size());
    for (const FerrolynFile& record : stored.index) {
      const QString path = record.relativePath().trimmed();
      if (path.isEmpty()) continue;
      if (indexByPath_.contains(path)) plan_.indexHasDuplicates = true;
      indexByPath_.insert(path, &record);
    }
  }

  SyncPlan plan(const QList<RootScan>& roots) {
    QSet<QString> prefixes;
    qsizetype localFiles = 0;
    for (const RootScan& root : roots) {
      if (!root.prefix.isEmpty()) prefixes.insert(root.prefix);
      localFiles += root.local.files.size();
    }
    // Grown once, not rehashed step by step over 100,000 paths.
    claimedBy_.reserve(localFiles);
    plan_.keep.reserve(localFiles + remote_.files.size());
    for (qsizetype i = 0; i < roots.size(); ++i) planRoot(roots.at(i), i, prefixes);
    planForgetting();
    return std::move(plan_);
  }

 private:
  void planRoot(const RootScan& root, qsizetype rootIndex, const QSet<QString>& prefixes) {
    for (const FerrolynSkippedFile& left : root.local.skipped) plan_.actions.push_back(skip(left.path, left.message));

    QSet<QString> localPaths;
    localPaths.reserve(root.local.files.size());
    for (const FerrolynFile& file : root.local.files) localPaths.insert(file.relativePath());
    plan_.keep.unite(localPaths);
    for (const FerrolynFile& file : root.local.files) planLocal(root, file);

    for (const UnlistedFolder& folder : root.local.unlistedFolders) unlistedCloudPaths_.append(folder.cloudPath);
    const QString cleanRoot = QDir::cleanPath(root.root.path);
    // Entries whose paths lead to one local file ("x", "/x", "x/.",
    // "../x"): one of them comes down, the others are left out for good.
    struct Candidate {
      const RemoteCloudFile* entry;
      QString target;
      QString cleanPath;
    };
    std::vector<Candidate> candidates;
    QHash<QString, std::size_t> chosen;  // clean path -> candidate
    for (const RemoteCloudFile& entry : remote_.files) {
      const QString& path = entry.relativePath;
      if (!FerrolynFileStore::_remoteBelongsToRoot(path, root.prefix, prefixes)) continue;
      plan_.keep.insert(path);
      QString cleanPath = cleanedForRoot(path, root.prefix);
      // A scanned file at the clean path is where the entry would land: that
      // place exists and was listed. Only a download needs its target.
      QString target;
      if (!localPaths.contains(cleanPath)) {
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
      }
      Candidate candidate{&entry, std::move(target), std::move(cleanPath)};
      // The entry with the clean path wins wherever the list has it (the
      // preferred one of several); else the first alias in list order.
      const auto owner = chosen.constFind(candidate.cleanPath);
      if (owner == chosen.cend() || &entry == remote_.withPath(candidate.cleanPath)) {
        chosen.insert(candidate.cleanPath, candidates.size());
      }
      candidates.push_back(std::move(candidate));
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Candidate& candidate = candidates[i];
      const Candidate& owner = candidates[chosen.value(candidate.cleanPath)];
      if (&owner != &candidate) {
        plan_.actions.push_back(skip(candidate.entry->relativePath,
                                     QStringLiteral("Der Cloud-Pfad „%1“ führt zur selben lokalen Datei wie „%2“ und wird "
                                                    "übersprungen.")
                                         .arg(candidate.entry->relativePath, owner.entry->relativePath)));
        continue;
      }
      plan_.keep.insert(candidate.cleanPath);
      if (localPaths.contains(candidate.cleanPath)) continue;
      SyncAction action;
      action.kind = Kind::Download;
      action.cloudPath = candidate.cleanPath;
      action.remote = candidate.entry;
      action.target = candidate.target;
      action.root = rootIndex;
      plan_.actions.push_back(std::move(action));
    }
  }

  void planLocal(const RootScan& root, const FerrolynFile& local) {
    const QString& path = local.relativePath();
    ++plan_.localFiles;
    // Overlapping roots or a "\" in a name: the first file in run order
    // owns the cloud path; sending both would swap the cloud copy each run.
    const auto claimed = claimedBy_.constFind(path);
    if (claimed != claimedBy_.cend()) {
      plan_.actions.push_back(skip(path, QStringLiteral("%1 wird übersprungen: %2 gehört schon zum selben Cloud-Pfad %3.")
                                             .arg(local.localPath(), *claimed, path)));
      return;
    }
    claimedBy_.insert(path, local.localPath());
    if (const auto unreadable = root.local.unreadable.constFind(local.localPath()); unreadable != root.local.unreadable.cend()) {
      plan_.actions.push_back(skip(path, *unreadable));
      return;
    }

    const QString signature = FerrolynFileStore::_localSignature(local.sizeBytes(), local.modifiedAt());
    const auto storedSignature = stored_.localState.constFind(path);
    const FerrolynFile* previous = indexByPath_.value(path, nullptr);

    std::optional<QString> cloudId;
    if (previous && previous->cloudFileId()) cloudId = previous->cloudFileId()->trimmed();
    const RemoteCloudFile* remote = remote_.withPath(path);
    if (!remote && cloudId && !cloudId->isEmpty()) remote = remote_.withId(*cloudId);
    if (remote && !remote->id.trimmed().isEmpty()) cloudId = remote->id.trimmed();
    // The file came down from an entry with an unclean path of its own
    // ("/x" for "x"): new bytes go up under the clean path, never over it.
    const bool fromAlias =
        remote && remote->relativePath != path && cleanedForRoot(remote->relativePath, root.prefix) == path;

    std::optional<QString> digest;
    if (const auto stored = stored_.localHashState.constFind(path); stored != stored_.localHashState.cend()) digest = *stored;
    bool changed = storedSignature == stored_.localState.cend() || *storedSignature != signature;
    if (changed && digest && !digest->isEmpty()) {
      const auto fresh = root.digests.constFind(local.localPath());
      if (fresh != root.digests.cend()) {
        if (*fresh == *digest) changed = false;
        digest = *fresh;
      }
    }

    SyncAction action;
    action.cloudPath = path;
    action.previous = previous;
    action.signature = signature;
    const bool recorded = previous && !previous->cloudFileId().value_or(QString()).trimmed().isEmpty();
    // Only an entry under exactly this path is another version of the file;
    // an alias's bytes never go over it, nor its over the alias.
    const RemoteCloudFile* atPath = remote && remote->relativePath == path ? remote : nullptr;
    if (atPath && !atPath->id.trimmed().isEmpty()) {
      if (!recorded) {
        // Copies made elsewhere, or a first run on a machine that already
        // holds them: different sizes cannot be the same content.
        planBothSides(action, local, *atPath, atPath->size == local.sizeBytes() ? Kind::CompareContent : Kind::Conflict);
        return;
      }
      if (cloudChangedSince(*previous, *atPath)) {
        planBothSides(action, local, *atPath, changed ? Kind::Conflict : Kind::UpdateFromCloud);
        return;
      }
    }
    if (!cloudId || cloudId->isEmpty() || changed) {
      action.kind = cloudId && !cloudId->isEmpty() && !fromAlias ? Kind::UploadReplacing : Kind::UploadNew;
      if (action.kind == Kind::UploadReplacing) action.cloudId = cloudId;
      action.file = local;
      plan_.actions.push_back(std::move(action));
      return;
    }
    const std::int64_t cloudSize = remote && remote->size > 0 ? remote->size
                                   : previous                 ? previous->cloudSizeBytes()
                                                              : local.sizeBytes();
    const std::optional<DateTime> cloudUpdatedAt = remote && remote->updatedAt ? remote->updatedAt
                                                   : previous                  ? previous->cloudUpdatedAt()
                                                                               : std::nullopt;
    action.kind = Kind::RefreshRecord;
    action.file = local.withCloudCopy(cloudId, cloudSize, cloudUpdatedAt);
    if (digest && !digest->isEmpty()) action.digest = digest;
    if (changesNothing(action, storedSignature)) {
      ++plan_.inStep;
      return;
    }
    plan_.actions.push_back(std::move(action));
  }

  // Whether refreshing would leave record, signature and digest as they
  // are: a run over an unchanged tree then takes no step at all. With two
  // records for one path, the refresh also settles which one stays.
  bool changesNothing(const SyncAction& refresh, IndexStateMap::const_iterator storedSignature) const {
    if (plan_.indexHasDuplicates || !refresh.previous || !(*refresh.previous == refresh.file)) return false;
    if (storedSignature == stored_.localState.cend() || *storedSignature != refresh.signature) return false;
    if (!refresh.digest) return true;
    const auto storedDigest = stored_.localHashState.constFind(refresh.cloudPath);
    return storedDigest != stored_.localHashState.cend() && *storedDigest == *refresh.digest;
  }

  void planBothSides(SyncAction& action, const FerrolynFile& local, const RemoteCloudFile& entry, Kind kind) {
    action.kind = kind;
    action.file = local;
    action.remote = &entry;
    action.cloudId = entry.id.trimmed();
    action.target = local.localPath();
    plan_.actions.push_back(std::move(action));
  }

  // Everything stored for a path that no root has and no root's cloud part
  // holds is forgotten, except below folders this run could not list.
  void planForgetting() {
    const auto kept = [&](const QString& path) {
      if (plan_.keep.contains(path)) return true;
      return std::any_of(unlistedCloudPaths_.begin(), unlistedCloudPaths_.end(),
                         [&](const QString& folder) { return below(path, folder); });
    };
    QSet<QString> forgotten;
    const auto consider = [&](const QString& path) {
      if (kept(path)) {
        plan_.keep.insert(path);
      } else if (!forgotten.contains(path)) {
        forgotten.insert(path);
        SyncAction action;
        action.kind = Kind::Forget;
        action.cloudPath = path;
        plan_.actions.push_back(std::move(action));
      }
    };
    for (const FerrolynFile& record : stored_.index) consider(record.relativePath());
    for (auto it = stored_.localState.cbegin(); it != stored_.localState.cend(); ++it) consider(it.key());
    for (auto it = stored_.localHashState.cbegin(); it != stored_.localHashState.cend(); ++it) consider(it.key());
  }

  const RemoteIndex& remote_;
  const StoredSyncState& stored_;
  QHash<QString, const FerrolynFile*> indexByPath_;
  QHash<QString, QString> claimedBy_;
  QStringList unlistedCloudPaths_;
  SyncPlan plan_;
};

}  // namespace

SyncPlan planSync(const QList<RootScan>& roots, const RemoteIndex& remote, const StoredSyncState& stored) {
  return Planner(remote, stored).plan(roots);
}
