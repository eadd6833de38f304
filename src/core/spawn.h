#pragma once

#include <QEventLoop>

#include <exception>
#include <optional>
#include <utility>

#include "core/task.h"

namespace spawn_detail {

// A coroutine that starts at once and frees itself when it ends.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

template <typename T>
Detached runContained(Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    // A started-and-forgotten task reports its outcome through its own
    // service state; an escaping error must not end the process.
  }
}

}  // namespace spawn_detail

// Starts a task without waiting for it. It runs up to its first suspension
// right away; its result is dropped and any failure is contained.
template <typename T>
void spawn(Task<T> task) {
  spawn_detail::runContained(std::move(task));
}

namespace spawn_detail {

template <typename T>
struct SyncState {
  QEventLoop loop;
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

template <>
struct SyncState<void> {
  QEventLoop loop;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
Detached driveToEnd(Task<T> task, SyncState<T>* state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  state->loop.quit();
}

}  // namespace spawn_detail

// Runs a task to completion on a nested event loop (for main and tests).
// Needs a QCoreApplication. Rethrows the task's failure.
template <typename T>
T runSync(Task<T> task) {
  spawn_detail::SyncState<T> state;
  spawn_detail::driveToEnd(std::move(task), &state);
  if (!state.done) state.loop.exec();
  if (state.error) std::rethrow_exception(state.error);
  if constexpr (!std::is_void_v<T>) return std::move(*state.value);
}
