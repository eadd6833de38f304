/*
 * Collects the state of the sign-in and sync services into one CtlSnapshot and turns it into the
 * JSON that scripts read. takeSnapshot only reads the services; snapshotJson then works on the
 * snapshot alone, so a caller can change a message in between. The activity list has its own JSON
 * object but shares the time format and the text helpers.
 */
#include "snapshot.h"

#include <QDateTime>

#include "services/ferrolyn_auth_service.h"
#include "services/ferrolyn_desktop_sync_service.h"

namespace {

std::string utf8(const QString& text) { return text.toStdString(); }

// An absent text becomes null, while an empty one stays "", so a reader can tell them apart.
Json optionalText(const std::optional<QString>& text) { return text ? Json(utf8(*text)) : Json(nullptr); }

Json optionalTime(const std::optional<DateTime>& time) {
  return time ? Json(utf8(isoTimeWithOffset(*time))) : Json(nullptr);
}

}  // namespace

CtlSnapshot takeSnapshot(const FerrolynAuthService& auth, const FerrolynDesktopSyncService& sync) {
  CtlSnapshot snapshot;
  snapshot.signedIn = auth.isAuthenticated();
  snapshot.account = auth.accountLabel();
  snapshot.statusLabel = sync.statusLabel();
  snapshot.folders = sync.folders();
  snapshot.lastResult = sync.lastResult();
  snapshot.lastSyncAt = sync.lastSyncAt();
  // Left absent until loaded, so that unknown usage is not reported as zero bytes.
  if (sync.usageLoaded()) snapshot.usage = sync.usage();
  const std::optional<QString>& syncError = sync.errorMessage();
  // A sync error of blanks alone counts as none and gives way to the sign-in error. Callers that
  // care about one service replace this choice in snapshotFor.
  snapshot.errorMessage = syncError && !syncError->trimmed().isEmpty() ? syncError : auth.errorMessage();
  snapshot.infoMessage = auth.infoMessage();
  snapshot.unwatchedFolders = sync.unwatchedFolders();
  snapshot.watchLimitNotice = sync.watchLimitNotice();
  return snapshot;
}

Json snapshotJson(const CtlSnapshot& snapshot) {
  // The lists are built first and start as empty arrays, so a snapshot without folders gives []
  // and not null.
  Json folders = Json::array();
  for (const FerrolynSyncFolder& folder : snapshot.folders) {
    folders.push_back(Json{{"path", utf8(folder.path)},
                           {"cloudPrefix", utf8(folder.cloudPrefix)},
                           {"addedAt", optionalTime(folder.addedAt)}});
  }
  Json skipped = Json::array();
  for (const FerrolynSkippedFile& file : snapshot.lastResult.skipped) {
    skipped.push_back(Json{{"path", utf8(file.path)}, {"message", utf8(file.message)}});
  }
  Json conflicts = Json::array();
  for (const FerrolynConflict& conflict : snapshot.lastResult.conflicts) {
    conflicts.push_back(Json{{"path", utf8(conflict.path)}, {"copy", utf8(conflict.copy)}});
  }
  Json unwatched = Json::array();
  for (const QString& path : snapshot.unwatchedFolders) unwatched.push_back(utf8(path));
  // Stays null unless the snapshot has usage figures.
  Json usage = nullptr;
  if (snapshot.usage) {
    usage = Json{{"usedBytes", snapshot.usage->usedBytes},
                 {"storageBytes", snapshot.usage->storageBytes},
                 {"fileCount", snapshot.usage->fileCount}};
  }
  // Skipped files and conflicts stand beside "lastResult", not inside it. The watch limit notice
  // is left out; scripts get the folders themselves in "unwatchedFolders".
  return Json{{"signedIn", snapshot.signedIn},
              {"account", utf8(snapshot.account)},
              {"statusLabel", utf8(snapshot.statusLabel)},
              {"folders", folders},
              {"lastResult",
               Json{{"localFiles", snapshot.lastResult.localFiles},
                    {"uploaded", snapshot.lastResult.uploaded},
                    {"downloaded", snapshot.lastResult.downloaded},
                    {"updatedFromCloud", snapshot.lastResult.updatedFromCloud},
                    {"cloudFiles", snapshot.lastResult.cloudFiles}}},
              {"skipped", skipped},
              {"conflicts", conflicts},
              {"lastSyncAt", optionalTime(snapshot.lastSyncAt)},
              {"usage", usage},
              {"errorMessage", optionalText(snapshot.errorMessage)},
              {"infoMessage", optionalText(snapshot.infoMessage)},
              {"unwatchedFolders", unwatched}};
}

QString isoTimeWithOffset(const DateTime& time) {
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(time.millisecondsSinceEpoch());
  // Qt writes a local time without its offset, so the time is first moved to a fixed offset, the
  // one valid at that moment. In Berlin, 08:07 UTC on 5 March 2024 gives 09:07:00.000+01:00, while
  // a July time gets +02:00.
  return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

Json activityJson(const QList<FerrolynActivity>& activity) {
  Json list = Json::array();
  for (const FerrolynActivity& entry : activity) {
    // The kind is taken from the entry's own JSON, so the name here cannot drift from the one
    // toJson writes. The label comes from the entry itself.
    const Json stored = entry.toJson();
    list.push_back(Json{{"at", utf8(isoTimeWithOffset(entry.at))},
                        {"kind", stored["kind"]},
                        {"label", utf8(entry.label())},
                        {"path", utf8(entry.cloudPath)}});
  }
  return Json{{"activity", list}};
}
