#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

// Where a run stands, for views and the command line. It reports the run's
// decisions; it never takes part in them.
struct FerrolynSyncProgress {
  Q_GADGET
  Q_PROPERTY(Phase phase MEMBER phase)
  Q_PROPERTY(int filesDone MEMBER filesDone)
  Q_PROPERTY(int filesToCheck MEMBER filesToCheck)
  Q_PROPERTY(QString cloudPath MEMBER cloudPath)
  Q_PROPERTY(qint64 bytesDone MEMBER bytesDone)
  Q_PROPERTY(qint64 bytesTotal MEMBER bytesTotal)
  Q_PROPERTY(qint64 bytesPerSecond MEMBER bytesPerSecond)
  Q_PROPERTY(qint64 secondsRemaining MEMBER secondsRemaining)

 public:
  enum class Phase { Listing, Scanning, Checking, Uploading, Downloading, Saving, Finished };
  Q_ENUM(Phase)

  Phase phase = Phase::Listing;
  // Files dealt with so far and all that the roots scanned so far bring:
  // their local files and the cloud files that belong to them.
  int filesDone = 0;
  int filesToCheck = 0;
  // The file in hand; empty outside the file loops.
  QString cloudPath;
  // The current transfer's bytes; total is -1 while unknown.
  qint64 bytesDone = 0;
  qint64 bytesTotal = -1;
  // The current transfer's recent speed and the time it still needs at
  // that speed; -1 while unknown.
  qint64 bytesPerSecond = -1;
  qint64 secondsRemaining = -1;
};

Q_DECLARE_METATYPE(FerrolynSyncProgress)
