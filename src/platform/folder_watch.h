#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

// Reports changes below a set of folders as they happen, each folder with
// everything below it (inotify on Linux). Where the system offers no watch,
// or a folder needs more watches than the budget allows, nothing is reported
// for that folder: the caller's timer covers it.
class FolderWatch : public QObject {
  Q_OBJECT

 public:
  // Whether a change to a file of this name (the last segment, as the bytes
  // on disk) is of no interest.
  using IgnoredName = std::function<bool(std::string_view name)>;

  // `watchBudget`: how many folders all roots together may occupy; a root
  // that would go beyond it is left to the timer.
  FolderWatch(std::size_t watchBudget, IgnoredName ignoredName, QObject* parent = nullptr);
  ~FolderWatch() override;

  // A budget that leaves most of the system's per-user limit to other
  // programs: half of it.
  static std::size_t defaultBudget();

  // Watches exactly these folders: new ones are added, others dropped, and a
  // root whose watch was lost (deleted, moved, unmounted) is tried again. A
  // root over the limit stays with the timer until it leaves the list.
  void setRoots(const QStringList& roots);
  // The roots left to the timer because the limit was reached, in the
  // order given.
  QStringList overLimit() const;
  // How many folders are watched now, roots and below.
  std::size_t watchCount() const;

 Q_SIGNALS:
  // Something below a root changed that a run would look at.
  void changed();
  // Changes may have gone unseen (the event queue overflowed, a root's
  // watch was lost): only a full run finds them.
  void needsFullRun();
  // `root` went over the limit and is in overLimit() from now on.
  void limitReached(const QString& root);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
