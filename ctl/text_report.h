#pragma once

#include <QList>
#include <QString>

#include <optional>

#include "models/ferrolyn_activity.h"
#include "models/ferrolyn_release_info.h"
#include "models/ferrolyn_subscription.h"
#include "models/ferrolyn_sync_folder.h"
#include "models/ferrolyn_sync_progress.h"
#include "snapshot.h"

// The plain-text forms of what the commands report, in the sync screen's
// words. Each returns whole lines, each ending in a newline.

// One line per folder: its path, its cloud place and when it was added;
// "Noch kein Ordner ausgewählt" without folders.
QString folderLines(const QList<FerrolynSyncFolder>& folders);

// "Letzter Sync: …" and the counts of the last run.
QString lastRunLines(const CtlSnapshot& snapshot);

// "Speicherplatz: …"; nothing while the usage is unknown.
QString usageLine(const std::optional<FerrolynUsage>& usage);

// Everything `status` shows.
QString statusReport(const CtlSnapshot& snapshot);

// What `watch` prints when the state changes, stamped with `now`.
QString watchLine(const CtlSnapshot& snapshot, const DateTime& now);

// The update banner as one line.
QString updateLine(const FerrolynReleaseInfo& release);

// The progress of a run in at most `width` characters, without newline:
// a bar of files done, the count, and the file in hand, shortened at its
// start when it does not fit.
QString progressLine(const FerrolynSyncProgress& progress, int width);

// One line per file event, newest first: time, what happened, cloud path;
// a note when there is none.
QString activityLines(const QList<FerrolynActivity>& activity);
