#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "support/temp_folder.h"

// The environment of a program started by a test: no display, Qt's software
// renderer, home, configuration and data in `home`, and none of the
// loopback stack's settings, so the program finds no identity provider
// configuration and stays on its own machine.
QProcessEnvironment isolatedEnvironment(const TempFolder& home);

// How a started program ended.
struct ProgramEnd {
  bool shownRootView = false;
  bool shownStartupError = false;
  bool exitedNormally = false;
  int exitCode = -1;
  QString errorOutput;
};

// Starts `program`, waits until it has shown the root view or the start-up
// error window (or ended), then
// asks it to end the way a desktop session does (SIGTERM, which closes the
// window) and waits for it.
ProgramEnd runUntilShownThenTerminate(const QString& program, const QProcessEnvironment& environment);
