#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <string>

#include "core/json.h"

namespace ctl_e2e {

// Empty when the loopback stack's environment is there; else what is missing.
std::string missingStack();

// A fresh account name on the Auth emulator.
QString uniqueEmail();

struct Outcome {
  int exitCode = -1;
  QString out;
  QString err;

  // The single JSON object that --json prints.
  Json json() const;
};

// Runs the built ferrolynctl on one data folder, as a script would: the
// stack's settings from the environment, a home of its own, no password in
// the environment unless `environment` adds one.
class Ctl {
 public:
  Ctl(QString dataDir, QString home);

  QStringList arguments(const QStringList& command) const;
  QProcessEnvironment environment() const { return environment_; }
  // Starts the program with `input` on its standard input, which is then closed.
  void start(QProcess& process, const QStringList& command, const QByteArray& input = {},
             const QProcessEnvironment& environment = {}) const;
  Outcome run(const QStringList& command, const QByteArray& input = {},
              const QProcessEnvironment& environment = {}) const;
  static Outcome finish(QProcess& process);

  const QString& dataDir() const { return dataDir_; }

 private:
  QString dataDir_;
  QProcessEnvironment environment_;
};

}  // namespace ctl_e2e
