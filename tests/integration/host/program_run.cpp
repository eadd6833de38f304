/*
 * Runs a desktop program as a child process, cut off from the caller's display and session bus,
 * and reports how far it got and how it ended. A caller builds the environment first, may change
 * it, and passes it on with the program. The run then watches standard error for a window, asks
 * the program to end and collects the exit data. Recognising a window rests on Qt's import trace,
 * which is filtered out of the text handed back.
 */
#include "program_run.h"

#include <QDeadlineTimer>

#include "screens/root_view.h"

namespace {

// Upper bounds, not expected durations: the first wait ends once a window is recognised, the
// second once the process has ended.
constexpr int kStartSeconds = 60;
constexpr int kEndSeconds = 30;

}  // namespace

QProcessEnvironment isolatedEnvironment(const TempFolder& home) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "FERROLYN_API_BASE_URL",
                           "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO", "QT_LOGGING_RULES"}) {
    environment.remove(QString::fromLatin1(name));
  }
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  environment.insert(QStringLiteral("HOME"), home.path());
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.file(QStringLiteral("config")));
  environment.insert(QStringLiteral("XDG_DATA_HOME"), home.file(QStringLiteral("data")));
  environment.insert(QStringLiteral("FERROLYN_DATA_DIR"), home.file(QStringLiteral("data/ferrolyn")));
  return environment;
}

ProgramEnd runUntilShownThenTerminate(const QString& program, const QProcessEnvironment& environment) {
  QProcessEnvironment traced = environment;
  // Qt's own trace of QML imports names each document as it is loaded; the
  // root view's appearing there is the sign that start-up reached it.
  traced.insert(QStringLiteral("QML_IMPORT_TRACE"), QStringLiteral("1"));
  const QString rootView = ferrolynRootViewUrl().toString();

  QProcess process;
  process.setProcessEnvironment(traced);
  process.setProgram(program);
  process.start();

  ProgramEnd end;
  QString output;
  const QDeadlineTimer startDeadline(kStartSeconds * 1000);
  while (process.state() != QProcess::NotRunning && !startDeadline.hasExpired()) {
    // QProcess reads standard output by default, so text on standard error need not wake this
    // wait. The 200 ms limit makes the loop look at it, the process state and the deadline
    // regularly.
    process.waitForReadyRead(200);
    output += QString::fromLocal8Bit(process.readAllStandardError());
    if (output.contains(rootView)) {
      end.shownRootView = true;
      break;
    }
    if (output.contains(QLatin1String("qrc:/host/StartupError.qml"))) {
      end.shownStartupError = true;
      break;
    }
  }
  if (process.state() != QProcess::NotRunning) process.terminate();
  // This also returns false when the program had already ended before the call; the kill then has
  // nothing to act on.
  if (!process.waitForFinished(kEndSeconds * 1000)) {
    process.kill();
    process.waitForFinished();
  }
  output += QString::fromLocal8Bit(process.readAllStandardError());
  end.exitedNormally = process.exitStatus() == QProcess::NormalExit;
  end.exitCode = process.exitCode();
  // The import trace is Qt's chatter; what is left is the program's own.
  QStringList own;
  for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts)) {
    if (!line.startsWith(QLatin1String("qt.qml.import"))) own << line;
  }
  end.errorOutput = own.join(u'\n');
  return end;
}
