#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "core/task.h"

class QNetworkReply;

namespace awaitables_detail {

// Resumes on a later turn of the loop, never inside the caller's stack, so
// that a resumed coroutine may delete whatever woke it.
inline void resumeLater(std::coroutine_handle<> h) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}

}  // namespace awaitables_detail

// Waits `duration`; code after the co_await always runs on a later loop turn.
struct Delay {
  std::chrono::milliseconds duration;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    QTimer::singleShot(duration, QCoreApplication::instance(), [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

inline Delay delay(std::chrono::milliseconds duration) { return Delay{duration}; }

// The next turn of the event loop (a microtask of the UI toolkit).
inline Delay nextTurn() { return Delay{std::chrono::milliseconds(0)}; }

// Raised when the object whose signal was awaited is destroyed first.
class SignalSourceDestroyed : public std::runtime_error {
 public:
  SignalSourceDestroyed() : std::runtime_error("Signal source destroyed before it signalled") {}
};

// Awaits the next emission of a Qt signal. The result is nothing, the single
// argument, or a tuple of the arguments.
template <typename Sender, typename... Args>
class SignalAwaiter {
 public:
  using Signal = void (Sender::*)(Args...);

  SignalAwaiter(Sender* sender, Signal signal) : sender_(sender), signal_(signal) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> h) {
    fired_ = QObject::connect(sender_, signal_, sender_, [this, h](Args... args) {
      values_.emplace(args...);
      finish(h);
    });
    gone_ = QObject::connect(sender_, &QObject::destroyed, [this, h] { finish(h); });
  }

  auto await_resume() {
    if (!values_) throw SignalSourceDestroyed();
    if constexpr (sizeof...(Args) == 0) {
      return;
    } else if constexpr (sizeof...(Args) == 1) {
      return std::get<0>(std::move(*values_));
    } else {
      return std::move(*values_);
    }
  }

 private:
  void finish(std::coroutine_handle<> h) {
    QObject::disconnect(fired_);
    QObject::disconnect(gone_);
    awaitables_detail::resumeLater(h);
  }

  Sender* sender_;
  Signal signal_;
  QMetaObject::Connection fired_;
  QMetaObject::Connection gone_;
  std::optional<std::tuple<std::decay_t<Args>...>> values_;
};

template <typename Sender, typename Base, typename... Args>
  requires std::is_base_of_v<Base, Sender>
SignalAwaiter<Base, Args...> nextSignal(Sender* sender, void (Base::*signal)(Args...)) {
  return SignalAwaiter<Base, Args...>(sender, signal);
}

// Waits until a network reply has finished (at once when it already has).
Task<void> replyFinished(QNetworkReply* reply);

struct ProcessResult {
  int exitCode = 0;
  QProcess::ExitStatus exitStatus = QProcess::NormalExit;
};

// Raised when a process cannot be started; carries the system's reason.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts `program` with `arguments` (no shell) and waits until it ends.
Task<ProcessResult> runProcess(QProcess& process, const QString& program, const QStringList& arguments);
// Starts `program` (no shell) and waits only until it is running.
Task<void> startProcess(QProcess& process, const QString& program, const QStringList& arguments);
