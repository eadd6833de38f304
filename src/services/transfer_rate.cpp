/*
 * Estimates a transfer's speed and remaining time by comparing the newest byte count with the
 * oldest sample kept from earlier calls. The samples belong to one phase and path and start over
 * when either changes or the count falls, so reports must arrive in time order.
 */
#include "services/transfer_rate.h"

#include <cmath>

namespace {

// The rate follows the last few seconds, so it settles after a stall
// without jumping with every network packet.
constexpr std::chrono::seconds kWindow{5};
constexpr std::chrono::seconds kFirstEstimate{1};

}  // namespace

void TransferRate::update(FerrolynSyncProgress& progress, Clock::time_point now) {
  progress.bytesPerSecond = -1;
  progress.secondsRemaining = -1;
  const bool sameTransfer = progress.phase == phase_ && progress.cloudPath == cloudPath_ && !samples_.empty() &&
                            progress.bytesDone >= samples_.back().bytes;
  if (!sameTransfer) samples_.clear();
  phase_ = progress.phase;
  cloudPath_ = progress.cloudPath;
  if (progress.bytesTotal < 0 || progress.cloudPath.isEmpty()) {
    samples_.clear();
    return;
  }
  samples_.push_back(Sample{now, progress.bytesDone});
  while (samples_.size() > 2 && now - samples_[1].at >= kWindow) samples_.pop_front();
  // The oldest sample left is about five seconds back: with one report per second, at 6 s the
  // sample from 0 s is gone and that from 1 s stays.
  const Sample& oldest = samples_.front();
  const auto span = std::chrono::duration<double>(now - oldest.at);
  if (span < kFirstEstimate) return;
  const double rate = static_cast<double>(progress.bytesDone - oldest.bytes) / span.count();
  progress.bytesPerSecond = std::llround(rate);
  // A stalled transfer reports a rate of 0 but leaves the time at -1, which also avoids dividing
  // by zero.
  if (rate > 0 && progress.bytesTotal >= progress.bytesDone) {
    progress.secondsRemaining = std::llround(std::ceil(static_cast<double>(progress.bytesTotal - progress.bytesDone) / rate));
  }
}
