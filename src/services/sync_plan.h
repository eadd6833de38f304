#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <vector>

#include "models/ferrolyn_file.h"
#include "services/index_state_map.h"
#include "services/remote_cloud_file.h"
#include "services/sync_scan.h"

// What the engine remembers from earlier runs.
struct StoredSyncState {
  const QList<FerrolynFile>& index;
  const IndexStateMap& localState;
  const IndexStateMap& localHashState;
};

// One step of a run. Pointers point into the plan's inputs.
struct SyncAction {
  enum class Kind {
    UploadNew,        // `file` goes up as a new cloud file
    UploadReplacing,  // `file` goes up in place of `cloudId`
    Download,         // `remote` comes down to `target`
    UpdateFromCloud,  // `remote` replaces `file`, which did not change since the last run
    Conflict,         // both sides changed: `remote` is kept beside `file`, then `file` goes up over it
    CompareContent,   // both sides hold a file nobody recorded: equal content is in step, else a conflict
    RefreshRecord,    // `file` is the record to keep; nothing is sent
    Skip,             // left out for this run, with `message`
    Forget,           // record and state of `cloudPath` are dropped
  };

  Kind kind = Kind::Skip;
  QString cloudPath;
  FerrolynFile file;
  // The index record the run started with for the path, if any.
  const FerrolynFile* previous = nullptr;
  std::optional<QString> cloudId;
  // The local signature of `file`, for the steps that record it.
  QString signature;
  // The file the scan saw at `file`'s local path: the step reads only that.
  FileIdentity identity;
  // RefreshRecord: the content digest to store, if one is known.
  std::optional<QString> digest;
  // Download, UpdateFromCloud, Conflict, CompareContent: the cloud entry.
  const RemoteCloudFile* remote = nullptr;
  QString target;
  // The root of `file` or `target`.
  qsizetype root = 0;
  QString message;
};

struct SyncPlan {
  // Root by root: local files in scan order, then cloud files in list
  // order; the Forget actions last. Every path no Forget action names
  // keeps its record and state.
  std::vector<SyncAction> actions;
  int localFiles = 0;
  // Local files whose record, signature and digest stay as stored: they
  // take no step.
  int inStep = 0;
  // Whether the stored index holds two records for one path: the records
  // the run puts then say nothing about what must be saved.
  bool indexHasDuplicates = false;
};

// Decides every step of a run from what the scans found, what the cloud
// lists and what earlier runs stored. Reads nothing else.
SyncPlan planSync(const QList<RootScan>& roots, const RemoteIndex& remote, const StoredSyncState& stored);
