#pragma once

#include <QList>
#include <QString>

// One local folder of a run and the cloud prefix its files live under.
struct FerrolynSyncRoot {
  QString path;
  QString cloudPrefix;
};

// A file or folder that a run left out, and why, in German for the user.
struct FerrolynSkippedFile {
  QString path;  // its cloud path, or where the name stands when it has none
  QString message;

  bool operator==(const FerrolynSkippedFile&) const = default;
};

// A file both sides changed: the cloud's version was kept beside it as `copy`
// (a file name in the same folder) before the local one went up.
struct FerrolynConflict {
  QString path;  // the file's cloud path
  QString copy;

  bool operator==(const FerrolynConflict&) const = default;
};

// The counts of one run, and what it had to leave out.
struct FerrolynSyncResult {
  int localFiles = 0;
  int uploaded = 0;
  int downloaded = 0;  // includes the updates from the cloud
  int cloudFiles = 0;  // every listed entry, whether or not a root takes it
  QList<FerrolynSkippedFile> skipped{};  // in the order of the run
  int updatedFromCloud = 0;              // local files replaced by a newer cloud version
  QList<FerrolynConflict> conflicts{};   // in the order of the run

  bool operator==(const FerrolynSyncResult&) const = default;
};
