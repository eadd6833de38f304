#include "core/awaitables.h"

#include <QNetworkReply>

Task<void> replyFinished(QNetworkReply* reply) {
  if (reply->isFinished()) co_return;
  co_await nextSignal(reply, &QNetworkReply::finished);
}

namespace {

// Waits for whichever comes first: the end of the process, or its failure
// to start (which is never followed by `finished`).
struct ProcessEnd {
  QProcess& process;
  std::optional<ProcessResult> result;
  QString startError;
  QMetaObject::Connection finished;
  QMetaObject::Connection failed;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    finished = QObject::connect(&process, &QProcess::finished, &process,
                                [this, h](int code, QProcess::ExitStatus status) {
                                  result = ProcessResult{code, status};
                                  done(h);
                                });
    failed = QObject::connect(&process, &QProcess::errorOccurred, &process,
                              [this, h](QProcess::ProcessError error) {
                                if (error != QProcess::FailedToStart) return;
                                startError = process.errorString();
                                done(h);
                              });
  }
  void done(std::coroutine_handle<> h) {
    QObject::disconnect(finished);
    QObject::disconnect(failed);
    awaitables_detail::resumeLater(h);
  }
  ProcessResult await_resume() {
    if (!result) throw ProcessStartError(startError.toStdString());
    return *result;
  }
};

struct ProcessStart {
  QProcess& process;
  const QString& program;
  const QStringList& arguments;
  ProcessEnd end{process, std::nullopt, {}, {}, {}};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    end.await_suspend(h);
    process.start(program, arguments);
  }
  ProcessResult await_resume() { return end.await_resume(); }
};

}  // namespace

Task<ProcessResult> runProcess(QProcess& process, const QString& program, const QStringList& arguments) {
  co_return co_await ProcessStart{process, program, arguments};
}
