/*
 * Turns an argument list into either filled options or a usage error, without printing or exiting
 * itself. Parsing has two phases: the first sorts the arguments into options and positional words,
 * the second takes the command from the first positional word and checks the rest against it. The
 * checks that depend on the command therefore wait until everything has been read. The first
 * problem found ends the parse, so a caller gets one error at a time. One table maps names to
 * commands in both directions.
 */
#include "command_line.h"

#include <array>
#include <utility>

namespace {

// The name is compared and converted as Latin-1, so it has to stay within that character set.
struct CommandName {
  const char* name;
  CtlCommand command;
};

// A command missing here cannot be typed, and its name in error messages would be empty. The order
// of the entries is the order in which the unknown-command message lists them.
constexpr std::array kCommands{
    CommandName{"login", CtlCommand::Login},   CommandName{"register", CtlCommand::Register},
    CommandName{"reset-password", CtlCommand::ResetPassword}, CommandName{"logout", CtlCommand::Logout},
    CommandName{"folders", CtlCommand::Folders}, CommandName{"add", CtlCommand::Add},
    CommandName{"remove", CtlCommand::Remove}, CommandName{"sync", CtlCommand::Sync},
    CommandName{"status", CtlCommand::Status}, CommandName{"watch", CtlCommand::Watch},
    CommandName{"activity", CtlCommand::Activity},
};

// The match is exact and case-sensitive: "login" is found, "Login" is not.
std::optional<CtlCommand> commandNamed(const QString& text) {
  for (const CommandName& entry : kCommands) {
    if (text == QLatin1String(entry.name)) return entry.command;
  }
  return std::nullopt;
}

QString commandName(CtlCommand command) {
  for (const CommandName& entry : kCommands) {
    if (entry.command == command) return QString::fromLatin1(entry.name);
  }
  return {};
}

CtlUsageError usageError(const QString& message) { return CtlUsageError{message}; }

// Walks the arguments one by one; an option's value is either joined with
// "=" or the next argument.
class Reader {
 public:
  explicit Reader(const QStringList& arguments) : arguments_(arguments) {}

  // Good for one call per Reader, because next_ is not rewound.
  std::variant<CtlOptions, CtlUsageError> read() {
    CtlOptions options;
    QStringList positional;
    bool onlyPositional = false;
    while (next_ < arguments_.size()) {
      const QString argument = arguments_.at(next_++);
      // A lone "-" counts as a positional word, and so does everything after "--": "add -- -x"
      // yields the path "-x".
      if (onlyPositional || !argument.startsWith(u'-') || argument == QLatin1String("-")) {
        positional.append(argument);
        continue;
      }
      if (argument == QLatin1String("--")) {
        onlyPositional = true;
        continue;
      }
      // The split is at the first "=", so "--name=a=b" gives the option "--name" and the value
      // "a=b". With "--name=" the value is present but empty, which differs from no value:
      // "--help=" is still refused.
      const qsizetype equals = argument.indexOf(u'=');
      const QString option = equals < 0 ? argument : argument.left(equals);
      std::optional<QString> joined;
      if (equals >= 0) joined = argument.mid(equals + 1);

      if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
        if (joined) return noValueFor(option);
        options.help = true;
      } else if (option == QLatin1String("--version")) {
        if (joined) return noValueFor(option);
        options.version = true;
      } else if (option == QLatin1String("--json")) {
        if (joined) return noValueFor(option);
        options.json = true;
      } else if (option == QLatin1String("--data-dir") || option == QLatin1String("--email") ||
                 option == QLatin1String("--name")) {
        std::optional<QString> value = joined;
        // The next argument is taken whatever it looks like, so a value may begin with a dash.
        // Advancing next_ here keeps the loop from reading the value again as an option or
        // positional word.
        if (!value && next_ < arguments_.size()) value = arguments_.at(next_++);
        if (!value) return usageError(QStringLiteral("Die Option „%1“ braucht einen Wert.").arg(option));
        if (option == QLatin1String("--data-dir")) {
          // Trimming serves only this test; the folder is stored as typed. If an option is
          // repeated, its last value wins.
          if (value->trimmed().isEmpty()) return usageError(QStringLiteral("„--data-dir“ braucht einen Ordner."));
          options.dataDir = *value;
        } else if (option == QLatin1String("--email")) {
          options.email = *value;
        } else {
          options.name = *value;
        }
      } else if (option == QLatin1String("--password")) {
        // A separate branch lets the message name the accepted ways to supply a password. The
        // value is neither stored nor echoed, even when joined with "=".
        return usageError(QStringLiteral(
            "Das Passwort wird nie als Argument angenommen. Gib es über die Standardeingabe oder "
            "FERROLYN_PASSWORD ein."));
      } else {
        return usageError(QStringLiteral("Unbekannte Option „%1“.").arg(option));
      }
    }
    // Help and version need no command, so they skip its checks. Since this comes after the loop,
    // "--help --foo" still fails on the unknown option.
    if (options.help || options.version) return options;
    return withCommand(std::move(options), positional);
  }

 private:
  static CtlUsageError noValueFor(const QString& option) {
    return usageError(QStringLiteral("Die Option „%1“ nimmt keinen Wert.").arg(option));
  }

  static std::variant<CtlOptions, CtlUsageError> withCommand(CtlOptions options, QStringList positional) {
    if (positional.isEmpty()) return usageError(QStringLiteral("Es fehlt ein Befehl."));
    // takeFirst needs a non-empty list, which the check above ensures. It also removes the
    // command, leaving only the command's own arguments to be counted below.
    const std::optional<CtlCommand> command = commandNamed(positional.takeFirst());
    if (!command) {
      QStringList known;
      for (const CommandName& entry : kCommands) known.append(QString::fromLatin1(entry.name));
      return usageError(QStringLiteral("Unbekannter Befehl. Bekannt sind: ") + known.join(QStringLiteral(", ")) + u'.');
    }
    options.command = command;
    const QString name = commandName(*command);

    const bool takesEmail = *command == CtlCommand::Login || *command == CtlCommand::Register ||
                            *command == CtlCommand::ResetPassword;
    if (takesEmail && options.email.isEmpty()) {
      return usageError(QStringLiteral("„%1“ braucht „--email ADRESSE“.").arg(name));
    }
    if (!takesEmail && !options.email.isEmpty()) {
      return usageError(QStringLiteral("„%1“ nimmt keine Option „--email“.").arg(name));
    }
    // Tests presence, not content: "login" with "--name=" is refused too, while an empty
    // "--email=" counts as not given.
    if (options.name && *command != CtlCommand::Register) {
      return usageError(QStringLiteral("„--name“ gilt nur für „register“."));
    }

    const bool takesPath = *command == CtlCommand::Add || *command == CtlCommand::Remove;
    // This is an upper limit only. A missing folder is an error for add, but for remove it leaves
    // the path unset, which the help text describes as all folders.
    const qsizetype allowed = takesPath ? 1 : 0;
    if (positional.size() > allowed) return usageError(QStringLiteral("Zu viele Argumente für „%1“.").arg(name));
    if (*command == CtlCommand::Add && positional.isEmpty()) {
      return usageError(QStringLiteral("„add“ braucht einen Ordner."));
    }
    if (!positional.isEmpty()) {
      // A blank folder is refused rather than treated as absent; otherwise "remove" with an empty
      // argument would look like a request to remove every folder.
      if (positional.first().trimmed().isEmpty()) return usageError(QStringLiteral("Der Ordner ist leer."));
      options.path = positional.first();
    }
    return options;
  }

  // Only a reference is held, so the list must outlive the Reader.
  const QStringList& arguments_;
  // Index of the next unread argument; it moves past option values as well as options.
  qsizetype next_ = 0;
};

}  // namespace

std::variant<CtlOptions, CtlUsageError> parseCommandLine(const QStringList& arguments) {
  return Reader(arguments).read();
}

// Written by hand, separately from kCommands and the option checks, so a new command or option has
// to be added here too. The interval, the file count and the exit statuses are also plain text
// that must be kept in step with the behaviour.
QString usageText() {
  return QStringLiteral(
      "Aufruf: ferrolynctl [--data-dir ORDNER] [--json] BEFEHL [ARGUMENTE]\n"
      "\n"
      "Synchronisiert Ordner mit Ferrolyn, ohne Bildschirm: für Server, Skripte und Automatisierung.\n"
      "\n"
      "Befehle:\n"
      "  login --email ADRESSE                 Anmelden (Passwort über die Standardeingabe)\n"
      "  register --email ADRESSE [--name NAME] Konto anlegen (Passwort wie bei login)\n"
      "  reset-password --email ADRESSE        Passwort-E-Mail anfordern\n"
      "  logout                                Synchronisation pausieren und abmelden\n"
      "  folders                               Sync-Ordner anzeigen\n"
      "  add ORDNER                            Ordner hinzufügen und synchronisieren\n"
      "  remove [ORDNER]                       Ordner trennen (ohne ORDNER: alle)\n"
      "  sync                                  Jetzt synchronisieren\n"
      "  status                                Konto, Status, Ordner, letzter Sync und Speicherplatz\n"
      "  watch                                 Nach lokalen Änderungen und alle 120 Sekunden synchronisieren,\n"
      "                                        bis SIGINT oder SIGTERM\n"
      "  activity                              Die letzten 50 Dateien: hochgeladen, heruntergeladen, übersprungen\n"
      "\n"
      "SIGINT oder SIGTERM hält einen laufenden Sync sofort an: die Datei in Arbeit wird verworfen,\n"
      "was fertig übertragen war, bleibt gespeichert.\n"
      "\n"
      "Optionen:\n"
      "  --data-dir ORDNER   Ordner der Einstellungen (sonst wie die Desktop-App)\n"
      "  --json              Ein JSON-Objekt pro Befehl auf der Standardausgabe\n"
      "  --help              Diese Hilfe\n"
      "  --version           Version anzeigen\n"
      "\n"
      "Das Passwort wird von der Standardeingabe gelesen (auf einem Terminal ohne Anzeige) oder aus\n"
      "FERROLYN_PASSWORD, nie aus den Argumenten.\n"
      "Umgebung: FERROLYN_API_BASE_URL, FIREBASE_AUTH_EMULATOR_HOST, FERROLYN_GOOGLE_SERVICE_INFO.\n"
      "\n"
      "Rückgabewert: 0 bei Erfolg, 1 wenn der Befehl mit einer Fehlermeldung endet, 2 bei falschem Aufruf,\n"
      "130 bzw. 143, wenn sync durch SIGINT bzw. SIGTERM angehalten wurde (watch endet dann mit 0).\n");
}
