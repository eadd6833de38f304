#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

#include "core/task.h"

namespace in_lanes_detail {

struct Progress {
  std::size_t next = 0;
  std::exception_ptr failure;
};

inline Task<void> lane(Progress& progress, std::size_t count, const std::function<Task<void>(std::size_t)>& step) {
  try {
    while (!progress.failure && progress.next < count) co_await step(progress.next++);
  } catch (...) {
    if (!progress.failure) progress.failure = std::current_exception();
  }
}

}  // namespace in_lanes_detail

// Runs step(0) to step(count - 1), up to `lanes` of them at once on the
// event loop, each lane taking the next index when it is free; one lane
// keeps their order. The first failure lets no further step begin and is
// raised once the steps in hand have ended, so none is left suspended.
inline Task<void> inLanes(int lanes, std::size_t count, std::function<Task<void>(std::size_t)> step) {
  in_lanes_detail::Progress progress;
  std::vector<Task<void>> running;
  const std::size_t wanted = std::min(static_cast<std::size_t>(std::max(1, lanes)), count);
  running.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    running.push_back(in_lanes_detail::lane(progress, count, step));
    running.back().start();
  }
  for (Task<void>& lane : running) co_await std::move(lane);
  if (progress.failure) std::rethrow_exception(progress.failure);
}
