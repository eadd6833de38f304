#pragma once

#include <QElapsedTimer>
#include <QObject>

class FerrolynDesktopSyncService;

// Draws the run's progress on one terminal line that it keeps rewriting,
// and removes the line when it goes away. Does nothing unless standard
// output is a terminal; scripts and --json get no progress.
class ProgressView : public QObject {
  Q_OBJECT

 public:
  ProgressView(const FerrolynDesktopSyncService& sync, bool enabled);
  ~ProgressView() override;

 private:
  void draw();

  const FerrolynDesktopSyncService& sync_;
  bool drawn_ = false;
  QElapsedTimer sinceDrawn_;
};
