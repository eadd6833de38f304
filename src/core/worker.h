#pragma once

#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/awaitables.h"

// Runs `work` on a thread of Qt's global pool; the awaiting coroutine goes
// on with its result (or its exception) on a later turn of the event loop,
// never on the pool's thread. The pool has one thread per core, so no more
// digests or walks than cores run at once. `work` gets its inputs by value
// and touches nothing the loop's thread may change meanwhile.
template <typename Work>
class OnWorker {
 public:
  using Result = std::invoke_result_t<Work&>;

  explicit OnWorker(Work work, QThreadPool* pool) : work_(std::move(work)), pool_(pool) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> h) {
    pool_->start([this, h] {
      try {
        if constexpr (std::is_void_v<Result>) {
          work_();
        } else {
          value_.emplace(work_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      // The last touch of this awaiter on the pool's thread: the loop may
      // resume and free it from here on.
      awaitables_detail::resumeLater(h);
    });
  }

  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  struct Nothing {};
  Work work_;
  QThreadPool* pool_;
  std::conditional_t<std::is_void_v<Result>, Nothing, std::optional<Result>> value_;
  std::exception_ptr error_;
};

// `pool` in place of Qt's global one, for work that waits rather than
// computes (a sync to disk), which need not be limited to one per core.
template <typename Work>
OnWorker<Work> onWorker(Work work, QThreadPool* pool = QThreadPool::globalInstance()) {
  return OnWorker<Work>(std::move(work), pool);
}

// Frees `value` on a worker thread: the loop would take longer than a frame
// to free 100,000 records. Awaited, so that the memory is back when the
// awaiting coroutine goes on; nothing of `value` may be in use meanwhile.
template <typename Value>
auto dropOnWorker(Value value) {
  // Held by a pointer: the work's captures die on the loop's thread.
  return onWorker([held = std::make_shared<Value>(std::move(value))]() mutable { held.reset(); });
}
