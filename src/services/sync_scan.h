#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "models/ferrolyn_file.h"
#include "models/ferrolyn_sync_result.h"
#include "platform/anchored_path.h"

// A folder below a root that could not be listed: nothing below it is
// uploaded, downloaded or forgotten in that run.
struct UnlistedFolder {
  QString localPath;
  QString cloudPath;
};

// What the listing of one root found.
struct LocalScan {
  // Sorted by cloud path, then by local path.
  QList<FerrolynFile> files;
  QList<UnlistedFolder> unlistedFolders;
  // Folders that could not be listed and names that are not UTF-8.
  QList<FerrolynSkippedFile> skipped;
  // Local path to the message of a listed file that could not be read; the
  // run fills in those whose digest failed.
  QHash<QString, QString> unreadable;
  // The file the scan saw at each of `files`' local paths, by position:
  // reads later in the run only go to that same file.
  QList<FileIdentity> identities;
};

// One root's scan with what the run read of its files before planning.
struct RootScan {
  FerrolynSyncRoot root;
  QString prefix;  // the root's cloud prefix, cleaned
  LocalScan local;
  // Local path to the fresh content digest of a file whose signature changed
  // and that has a stored digest to compare with.
  QHash<QString, QString> digests;
};
