#pragma once

#include <QString>

// One local folder of a run and the cloud prefix its files live under.
struct FerrolynSyncRoot {
  QString path;
  QString cloudPrefix;
};

// The counts of one run.
struct FerrolynSyncResult {
  int localFiles = 0;
  int uploaded = 0;
  int downloaded = 0;
  int cloudFiles = 0;  // every listed entry, whether or not a root takes it

  bool operator==(const FerrolynSyncResult&) const = default;
};
