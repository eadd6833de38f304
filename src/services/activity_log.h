#pragma once

#include <QList>

#include "core/task.h"
#include "models/ferrolyn_activity.h"

class PreferencesStore;

// The last file events of all runs, newest first, kept across restarts.
inline constexpr const char* kActivityKey = "ferrolyn_activity_v1";
inline constexpr qsizetype kActivityLimit = 50;

// `added` (oldest first, as they happened) in front of `list`, newest
// first, cut to the limit.
QList<FerrolynActivity> withNewActivity(QList<FerrolynActivity> list, const QList<FerrolynActivity>& added);

// Reading is lenient: unreadable entries are left out, a broken list is empty.
Task<QList<FerrolynActivity>> loadActivity(PreferencesStore& store);
Task<void> saveActivity(PreferencesStore& store, QList<FerrolynActivity> list);
