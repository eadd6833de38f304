/*
 * Feeds scripted progress reports to the rate estimator and checks the speed and remaining time it
 * writes back into each one. Time comes from the script instead of a real clock, so the results do
 * not depend on how fast the machine is.
 */
#include <gtest/gtest.h>

#include "services/transfer_rate.h"

namespace {

using Phase = FerrolynSyncProgress::Phase;
using std::chrono::milliseconds;

struct Report {
  int atMs;
  Phase phase;
  const char* path;
  qint64 done, total;
  qint64 rate, remaining;  // expected; -1 unknown
};

FerrolynSyncProgress progressOf(const Report& report) {
  FerrolynSyncProgress progress;
  progress.phase = report.phase;
  progress.cloudPath = QString::fromUtf8(report.path);
  progress.bytesDone = report.done;
  progress.bytesTotal = report.total;
  return progress;
}

// Each scenario gets its own estimator, so nothing carries over between them, while the reports
// within one build on each other and must be in time order.
void play(const char* name, const std::vector<Report>& reports) {
  TransferRate rate;
  const TransferRate::Clock::time_point start{};
  for (const Report& report : reports) {
    FerrolynSyncProgress progress = progressOf(report);
    rate.update(progress, start + milliseconds(report.atMs));
    EXPECT_EQ(progress.bytesPerSecond, report.rate) << name << " at " << report.atMs;
    EXPECT_EQ(progress.secondsRemaining, report.remaining) << name << " at " << report.atMs;
  }
}

TEST(TransferRate, EstimatesFromTheRecentBytesOfTheSameTransfer) {
  // At 1000 ms, 1000 bytes in one second give a rate of 1000, and the 9000 left take 9 seconds.
  // The report at 500 ms is still too early for an estimate. Part seconds count up: in "restart"
  // 200 bytes at 800 a second read as 1. A rate of 0, as in "stall", leaves the remaining time
  // unknown.
  play("steady upload", {{0, Phase::Uploading, "a.bin", 0, 10000, -1, -1},
                         {500, Phase::Uploading, "a.bin", 500, 10000, -1, -1},
                         {1000, Phase::Uploading, "a.bin", 1000, 10000, 1000, 9},
                         {2000, Phase::Uploading, "a.bin", 2000, 10000, 1000, 8}});
  // A new file starts over instead of inheriting the last one's speed.
  play("next file", {{0, Phase::Uploading, "a.bin", 0, 100, -1, -1},
                     {2000, Phase::Uploading, "a.bin", 100, 100, 50, 0},
                     {2100, Phase::Downloading, "a.bin", 0, 4000, -1, -1},
                     {3100, Phase::Downloading, "a.bin", 2000, 4000, 2000, 1},
                     {3200, Phase::Uploading, "b.bin", 10, 4000, -1, -1}});
  // A retried transfer whose count falls back starts over too.
  play("restart", {{0, Phase::Downloading, "c", 0, 1000, -1, -1},
                   {1000, Phase::Downloading, "c", 800, 1000, 800, 1},
                   {1100, Phase::Downloading, "c", 0, 1000, -1, -1}});
  // A stall shows in the rate after the window has passed it.
  play("stall", {{0, Phase::Uploading, "d", 0, 100000, -1, -1},
                 {1000, Phase::Uploading, "d", 10000, 100000, 10000, 9},
                 {7000, Phase::Uploading, "d", 10000, 100000, 0, -1}});
  // Outside a transfer nothing is estimated.
  play("no transfer", {{0, Phase::Checking, "e", 0, -1, -1, -1}, {2000, Phase::Checking, "e", 0, -1, -1, -1},
                       {3000, Phase::Saving, "", 0, -1, -1, -1}});
}

}  // namespace
