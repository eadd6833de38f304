#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

enum class CtlCommand { Login, Register, ResetPassword, Logout, Folders, Add, Remove, Sync, Status, Watch, Activity };

// What the user asked for on the command line.
struct CtlOptions {
  bool help = false;
  bool version = false;
  bool json = false;
  std::optional<QString> dataDir;
  // Absent only with --help or --version.
  std::optional<CtlCommand> command;
  QString email;
  std::optional<QString> name;
  // The folder of add and remove, as typed.
  std::optional<QString> path;
};

// Wrong usage, with a German sentence that never repeats a typed value: a
// misplaced password must not end up on the screen.
struct CtlUsageError {
  QString message;
};

// Reads the arguments after the program name. Global options may stand
// before or after the command; "--name=value" and "--name value" both work.
std::variant<CtlOptions, CtlUsageError> parseCommandLine(const QStringList& arguments);

// The text of --help.
QString usageText();
