/*
 * Opens a target with the desktop's own command, either without following its outcome (start()) or
 * waiting for its exit status (run()). Both refuse an option-like target before a process object
 * exists and pass the target as a single argument. The command's output goes to this program's own
 * channels.
 */
#include "platform/open_command.h"

#include <QCoreApplication>
#include <QProcess>

#include "core/awaitables.h"

namespace {

// An argument that begins with "-" would be read as an option.
void refuseOptionLike(const QString& target) {
  if (target.startsWith(u'-')) {
    throw ProcessStartError(QStringLiteral("Ungültiges Ziel für %1: %2").arg(OpenCommand::program(), target).toStdString());
  }
}

// xdg-open's documented exit statuses; open(1) only ever uses 1.
QString failureReason(const ProcessResult& result) {
  // Looked at first, since the exit code means nothing after a crash.
  if (result.exitStatus != QProcess::NormalExit) {
    return QStringLiteral("%1 ist abgestürzt.").arg(OpenCommand::program());
  }
  switch (result.exitCode) {
    case 2:
      return QStringLiteral("Das Ziel wurde nicht gefunden.");
    case 3:
      return QStringLiteral("Es ist kein Programm zum Öffnen eingerichtet.");
    case 4:
      return QStringLiteral("Das Programm zum Öffnen meldete einen Fehler.");
    default:
      return QStringLiteral("%1 endete mit dem Status %2.").arg(OpenCommand::program()).arg(result.exitCode);
  }
}

}  // namespace

QString OpenCommand::program() {
#ifdef Q_OS_MACOS
  return QStringLiteral("open");
#else
  return QStringLiteral("xdg-open");
#endif
}

Task<void> OpenCommand::start(QString target) {
  refuseOptionLike(target);
  // The process object outlives this call and frees itself when the
  // command ends.
  auto* process = new QProcess(QCoreApplication::instance());
  process->setProcessChannelMode(QProcess::ForwardedChannels);
  QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
  QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
    // finished is not emitted when the start fails, so the object is freed here; a later crash
    // does emit it.
    if (error == QProcess::FailedToStart) process->deleteLater();
  });
  const QStringList arguments{target};
  co_await startProcess(*process, program(), arguments);
}

Task<void> OpenCommand::run(QString target) {
  refuseOptionLike(target);
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedChannels);
  const QStringList arguments{target};
  // process lives in this coroutine's frame until the command has ended. Exit code 0 after a
  // normal exit is the one success.
  const ProcessResult result = co_await runProcess(process, program(), arguments);
  if (result.exitStatus != QProcess::NormalExit || result.exitCode != 0) {
    throw OpenCommandError(failureReason(result).toStdString());
  }
}
