/*
 * Checks fileStepFinished, which compares the progress at the time of a stop request with the
 * progress now and tells whether the file in hand is done. Each row pairs two such snapshots with
 * the expected answer.
 */
#include <gtest/gtest.h>

#include "graceful_stop.h"

namespace {

using Phase = FerrolynSyncProgress::Phase;

// The total is fixed at 10, so filesDone 10 stands for a run through all its files.
FerrolynSyncProgress at(Phase phase, int filesDone, qint64 bytesDone = 0) {
  FerrolynSyncProgress progress;
  progress.phase = phase;
  progress.filesDone = filesDone;
  progress.filesToCheck = 10;
  progress.bytesDone = bytesDone;
  return progress;
}

TEST(FileStepFinished, WaitsForTheFileInHandAndForTheSave) {
  struct Case {
    const char* what;
    FerrolynSyncProgress atRequest;
    FerrolynSyncProgress now;
    bool finished;
  };
  // A higher count means finished, even when it jumps from 3 to 5. With an equal count the phase
  // decides: scanning again is finished, saving is not.
  const std::vector<Case> cases = {
      {"same upload moves on", at(Phase::Uploading, 3, 100), at(Phase::Uploading, 3, 200), false},
      {"upload of the file that was checked", at(Phase::Checking, 3), at(Phase::Uploading, 3), false},
      {"next file is checked", at(Phase::Uploading, 3, 100), at(Phase::Checking, 4), true},
      {"next file is downloaded", at(Phase::Downloading, 7, 10), at(Phase::Downloading, 8), true},
      {"a skipped download counts too", at(Phase::Checking, 3), at(Phase::Downloading, 5), true},
      {"next root is scanned", at(Phase::Uploading, 9, 5), at(Phase::Scanning, 9), true},
      {"a run that has only listed", at(Phase::Finished, 10), at(Phase::Listing, 0), true},
      {"the index is being saved", at(Phase::Uploading, 10, 5), at(Phase::Saving, 10), false},
      {"the run has finished its files", at(Phase::Saving, 10), at(Phase::Finished, 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fileStepFinished(c.atRequest, c.now), c.finished);
  }
}

}  // namespace
