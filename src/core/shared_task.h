#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "core/task.h"

// One run of a task whose outcome any number of coroutines await: each
// gets a copy of its value or its failure. It starts at once and goes on
// to its end even when nobody awaits it any more.
template <typename T>
class SharedTask {
 public:
  explicit SharedTask(Task<T> task) : state_(std::make_shared<State>()) { drive(std::move(task), state_); }

  bool done() const { return state_->done; }

  auto operator co_await() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->done; }
      void await_suspend(std::coroutine_handle<> h) { state->waiting.push_back(h); }
      T await_resume() const {
        if (state->error) std::rethrow_exception(state->error);
        return *state->value;
      }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::vector<std::coroutine_handle<>> waiting;
  };

  static spawn_detail::Detached drive(Task<T> task, std::shared_ptr<State> state) {
    try {
      state->value.emplace(co_await std::move(task));
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done = true;
    for (std::coroutine_handle<> waiting : std::exchange(state->waiting, {})) awaitables_detail::resumeLater(waiting);
  }

  std::shared_ptr<State> state_;
};
