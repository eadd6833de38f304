#include "host/program_options.h"

std::optional<ProgramOptions> parseProgramArguments(const QStringList& arguments) {
  ProgramOptions options;
  for (const QString& argument : arguments) {
    if (argument != QLatin1String("--background")) return std::nullopt;
    options.background = true;
  }
  return options;
}

QString programUsageText() {
  // The arguments are not repeated: one could be a password typed in the
  // wrong place.
  return QStringLiteral(
      "Ferrolyn: Unbekanntes Argument.\n"
      "Aufruf: Ferrolyn [--background]\n"
      "  --background  im Hintergrund starten: anmelden, synchronisieren und nur das Symbol im Infobereich zeigen\n");
}
