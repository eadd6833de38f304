#pragma once

#include <QString>

#include <chrono>
#include <deque>

#include "models/ferrolyn_sync_progress.h"

// Estimates the speed of the transfer in hand from its recent byte counts
// and fills in the rate and time remaining of each progress report.
class TransferRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets `progress.bytesPerSecond` and `progress.secondsRemaining`, or -1
  // while they are unknown: outside a transfer and in its first second.
  void update(FerrolynSyncProgress& progress, Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    qint64 bytes;
  };

  FerrolynSyncProgress::Phase phase_ = FerrolynSyncProgress::Phase::Listing;
  QString cloudPath_;
  std::deque<Sample> samples_;
};
