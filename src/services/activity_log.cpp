/*
 * Merges new file events into a bounded list, newest first, and keeps that list as JSON text in
 * the preferences.
 */
#include "services/activity_log.h"

#include "platform/preferences_store.h"

QList<FerrolynActivity> withNewActivity(QList<FerrolynActivity> list, const QList<FerrolynActivity>& added) {
  QList<FerrolynActivity> result;
  // New events arrive oldest first and are walked backwards: a, b added to x gives b, a, x. At the
  // limit the oldest drop out.
  for (qsizetype i = added.size() - 1; i >= 0 && result.size() < kActivityLimit; --i) result.append(added[i]);
  for (qsizetype i = 0; i < list.size() && result.size() < kActivityLimit; ++i) result.append(list[i]);
  return result;
}

Task<QList<FerrolynActivity>> loadActivity(PreferencesStore& store) {
  const std::optional<QString> text = co_await store.getString(QString::fromLatin1(kActivityKey));
  QList<FerrolynActivity> list;
  if (!text) co_return list;
  try {
    const Json json = parseJson(*text);
    if (!json.is_array()) co_return list;
    for (const Json& entry : json) {
      if (list.size() >= kActivityLimit) break;
      // An unreadable entry is skipped and does not count towards the limit.
      if (std::optional<FerrolynActivity> activity = FerrolynActivity::fromJson(entry)) list.append(*activity);
    }
  } catch (const Json::exception&) {
    // Drops entries already read, so damaged text gives an empty list, not part of one.
    list.clear();
  }
  co_return list;
}

// The list is taken by value, so the coroutine owns its copy; the store must outlive the call.
Task<void> saveActivity(PreferencesStore& store, QList<FerrolynActivity> list) {
  Json json = Json::array();
  for (const FerrolynActivity& activity : list) json.push_back(activity.toJson());
  const QString text = QString::fromStdString(json.dump());
  co_await store.setString(QString::fromLatin1(kActivityKey), text);
}
