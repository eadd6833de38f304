#pragma once

#include <QList>
#include <QSet>
#include <QString>

#include <optional>

#include "core/date_time.h"
#include "models/ferrolyn_sync_folder.h"
#include "models/ferrolyn_sync_result.h"

// One desktop notification: a short summary and the body below it.
struct DesktopNotice {
  QString summary;
  QString body;

  bool operator==(const DesktopNotice&) const = default;
};

// How one call of the sync controller's run ended.
struct RunEnd {
  // Ran the engine through (it may have left files out).
  bool completed = false;
  // Ended because it was asked to stop.
  bool stopped = false;
  // The controller's error text after the run; for a completed run the
  // first skipped file's message.
  std::optional<QString> errorMessage;
  FerrolynSyncResult result;
  QList<FerrolynSyncFolder> folders;
  // When the run began.
  DateTime startedAt;
};

// What the notices already said, carried from one run to the next.
struct SyncNoticeMemory {
  // Folders added from this time on are new: their first complete run is
  // announced. Earlier ones synchronised before.
  DateTime newFoldersSince;
  // Error texts announced since the last run that went through.
  QSet<QString> errorsShown;
  // New folders whose first complete run was announced.
  QSet<QString> foldersAnnounced;
  // The skipped files of the last announcement, as "path\nmessage".
  QSet<QString> skippedShown;
};

// The notices for the end of `run`, in the order to show them: a failure
// once per distinct text until a run goes through again; a newly added
// folder's first complete run; files left out, again only when the list
// changed; the conflicts the run kept.
QList<DesktopNotice> noticesAfterRun(SyncNoticeMemory& memory, const RunEnd& run);

// Said the first time the window closes into the tray.
DesktopNotice backgroundNotice();
