#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// What the program was started with: "--background" is its one option.
struct ProgramOptions {
  // Started by the autostart entry: no window while a tray icon can stand
  // in for it.
  bool background = false;
};

// The options of the arguments after the program name; none when any
// argument is not one of them.
std::optional<ProgramOptions> parseProgramArguments(const QStringList& arguments);

// Said on standard error for arguments the program does not take.
QString programUsageText();
