/*
 * Lets coroutines wait for network replies and child processes without blocking the event loop.
 * Both process functions await one ProcessWait, which connects to the signals, starts the process,
 * records the outcome and resumes the coroutine on a later loop turn. Process, program and
 * arguments are held by reference, so they must outlive the wait.
 */
#include "core/awaitables.h"

#include <QNetworkReply>

Task<void> replyFinished(QNetworkReply* reply) {
  // `finished` is not emitted again for a reply that is already done, so waiting for it here would
  // never end.
  if (reply->isFinished()) co_return;
  co_await nextSignal(reply, &QNetworkReply::finished);
}

namespace {

// Starts a process and waits for whichever comes first: the moment it runs
// (when only the start matters) or its end; or its failure to start, which
// is never followed by `finished`.
struct ProcessWait {
  QProcess& process;
  const QString& program;
  const QStringList& arguments;
  bool untilFinished;
  // Still empty on resumption means that the start failed; await_resume() then throws.
  std::optional<ProcessResult> result;
  QString startError;
  QMetaObject::Connection started;
  QMetaObject::Connection finished;
  QMetaObject::Connection failed;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    if (!untilFinished) {
      started = QObject::connect(&process, &QProcess::started, &process, [this, h] {
        result = ProcessResult{};
        done(h);
      });
    }
    finished = QObject::connect(&process, &QProcess::finished, &process,
                                [this, h](int code, QProcess::ExitStatus status) {
                                  result = ProcessResult{code, status};
                                  done(h);
                                });
    failed = QObject::connect(&process, &QProcess::errorOccurred, &process,
                              [this, h](QProcess::ProcessError error) {
                                // Other errors, such as a crash or a failed write, do not settle
                                // the wait; `started` or `finished` does.
                                if (error != QProcess::FailedToStart) return;
                                startError = process.errorString();
                                done(h);
                              });
    // Comes after the connections so that a signal emitted from within start() is not missed.
    process.start(program, arguments);
  }
  void done(std::coroutine_handle<> h) {
    // All three go at once, because a second signal before the queued resume would resume the same
    // handle twice.
    QObject::disconnect(started);
    QObject::disconnect(finished);
    QObject::disconnect(failed);
    awaitables_detail::resumeLater(h);
  }
  ProcessResult await_resume() {
    if (!result) throw ProcessStartError(startError.toStdString());
    return *result;
  }
};

}  // namespace

Task<ProcessResult> runProcess(QProcess& process, const QString& program, const QStringList& arguments) {
  co_return co_await ProcessWait{process, program, arguments, true, std::nullopt, {}, {}, {}, {}};
}

Task<void> startProcess(QProcess& process, const QString& program, const QStringList& arguments) {
  co_await ProcessWait{process, program, arguments, false, std::nullopt, {}, {}, {}, {}};
}
