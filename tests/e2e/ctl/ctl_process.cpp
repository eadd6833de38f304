/*
 * Runs ferrolynctl as a child process and collects its exit code and output. The constructor
 * prepares the environment, start() launches the program with it, and finish() waits and gathers
 * the results. run() joins the two; a test that has to act on a live process calls them itself
 * with its own QProcess.
 */
#include "ctl_process.h"

#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

namespace ctl_e2e {

std::string missingStack() {
  for (const char* name : {"FERROLYN_API_BASE_URL", "FIREBASE_AUTH_EMULATOR_HOST", "FERROLYN_GOOGLE_SERVICE_INFO"}) {
    if (qEnvironmentVariableIsEmpty(name)) return name;
  }
  return {};
}

QString uniqueEmail() {
  return QStringLiteral("ctl-%1@example.com").arg(QUuid::createUuid().toString(QUuid::Id128).left(12));
}

Json Outcome::json() const {
  try {
    return parseJson(out);
  } catch (const Json::exception& error) {
    ADD_FAILURE() << "not one JSON object: " << out.toStdString() << " (" << error.what() << ")";
    return Json::object();
  }
}

Ctl::Ctl(QString dataDir, QString home) : dataDir_(std::move(dataDir)) {
  QDir().mkpath(home);
  environment_ = QProcessEnvironment::systemEnvironment();
  // Removed so that values from the test runner's own environment can't reach the child.
  environment_.remove(QStringLiteral("FERROLYN_PASSWORD"));
  environment_.remove(QStringLiteral("FERROLYN_DATA_DIR"));
  environment_.insert(QStringLiteral("HOME"), home);
  environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
  environment_.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
}

QStringList Ctl::arguments(const QStringList& command) const {
  return QStringList{QStringLiteral("--data-dir"), dataDir_} + command;
}

void Ctl::start(QProcess& process, const QStringList& command, const QByteArray& input,
                const QProcessEnvironment& environment) const {
  QProcessEnvironment merged = environment_;
  // These go in last and so win over the base values, as a proxy's FERROLYN_API_BASE_URL must.
  for (const QString& key : environment.keys()) merged.insert(key, environment.value(key));
  process.setProcessEnvironment(merged);
  process.start(QStringLiteral(FERROLYNCTL), arguments(command));
  ASSERT_TRUE(process.waitForStarted(30'000));
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
}

Outcome Ctl::run(const QStringList& command, const QByteArray& input, const QProcessEnvironment& environment) const {
  QProcess process;
  start(process, command, input, environment);
  return finish(process);
}

Outcome Ctl::finish(QProcess& process) {
  // waitForFinished returns false for a process that has already ended, which would fail the
  // expectation for no reason.
  if (process.state() != QProcess::NotRunning) {
    EXPECT_TRUE(process.waitForFinished(300'000));
  }
  Outcome outcome;
  // Death by an unhandled signal becomes -1, so a 143 or 130 means that the program itself exited
  // with that code.
  outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  outcome.out = QString::fromUtf8(process.readAllStandardOutput());
  outcome.err = QString::fromUtf8(process.readAllStandardError());
  return outcome;
}

}  // namespace ctl_e2e
