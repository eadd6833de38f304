// ferrolynctl: the headless front end over the app's services, for servers,
// scripts and automation.
#include <QCoreApplication>

#include <variant>

#include "command_line.h"
#include "core/allocator.h"
#include "console.h"
#include "run_command.h"

int main(int argc, char** argv) {
  mapLargeBlocksApart();
  QCoreApplication app(argc, argv);
  // Drops the program's own name, so the parser sees just the arguments.
  const std::variant<CtlOptions, CtlUsageError> parsed = parseCommandLine(QCoreApplication::arguments().mid(1));
  if (const auto* error = std::get_if<CtlUsageError>(&parsed)) {
    writeErr(QStringLiteral("ferrolynctl: ") + error->message + QStringLiteral("\nHilfe: ferrolynctl --help\n"));
    // Status 2 marks a usage error; a command that fails returns 1.
    return 2;
  }
  const CtlOptions& options = std::get<CtlOptions>(parsed);
  // Help and version are answered before runCommand, so they work even when the services could not
  // start.
  if (options.help) {
    writeOut(usageText());
    return 0;
  }
  if (options.version) {
    writeOut(QStringLiteral("ferrolynctl " FERROLYN_VERSION "\n"));
    return 0;
  }
  return runCommand(options);
}
