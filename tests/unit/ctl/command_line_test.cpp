/*
 * Feeds argument lists to parseCommandLine, which gives either the options read or a usage error
 * with a German message. Two helpers unwrap the expected side and mark the test as failed when the
 * other one comes back. Tables then cover each command with its arguments, the global options, the
 * exact wording of errors, and the rule that a password given as an argument is refused without
 * being repeated.
 */
#include <gtest/gtest.h>

#include "command_line.h"
#include "support/qt_printers.h"

namespace {

// On a usage error this records the message and returns default options, so std::get below is
// reached only when it cannot throw. ADD_FAILURE is used because FAIL returns without a value and
// does not compile in a function that has to return one.
CtlOptions parsed(const QStringList& arguments) {
  const auto result = parseCommandLine(arguments);
  if (const auto* error = std::get_if<CtlUsageError>(&result)) {
    ADD_FAILURE() << "usage error: " << error->message.toStdString();
    return {};
  }
  return std::get<CtlOptions>(result);
}

// The reverse of parsed(): arguments that are accepted count as the failure, and the empty text
// returned then matches none of the expected messages.
QString usageErrorOf(const QStringList& arguments) {
  const auto result = parseCommandLine(arguments);
  const auto* error = std::get_if<CtlUsageError>(&result);
  if (!error) {
    ADD_FAILURE() << "accepted: " << arguments.join(u' ').toStdString();
    return {};
  }
  return error->message;
}

TEST(CommandLine, ReadsCommandsWithTheirArguments) {
  struct Case {
    QStringList arguments;
    CtlCommand command;
    QString email;
    std::optional<QString> name;
    std::optional<QString> path;
  };
  // An option's value may follow as its own argument or after "=". A lone "--" ends the options,
  // so "-Belege" after it is a folder. "remove" works without a folder and then leaves the path
  // unset, which differs from an empty path. Relative folders come back as typed, not resolved.
  const std::vector<Case> cases = {
      {{"status"}, CtlCommand::Status, {}, {}, {}},
      {{"login", "--email", "anna@example.com"}, CtlCommand::Login, "anna@example.com", {}, {}},
      {{"register", "--email=anna@example.com", "--name", "Anna B"}, CtlCommand::Register, "anna@example.com",
       QStringLiteral("Anna B"), {}},
      {{"reset-password", "--email", "anna@example.com"}, CtlCommand::ResetPassword, "anna@example.com", {}, {}},
      {{"logout"}, CtlCommand::Logout, {}, {}, {}},
      {{"folders"}, CtlCommand::Folders, {}, {}, {}},
      {{"add", "Belege"}, CtlCommand::Add, {}, {}, QStringLiteral("Belege")},
      {{"add", "--", "-Belege"}, CtlCommand::Add, {}, {}, QStringLiteral("-Belege")},
      {{"remove"}, CtlCommand::Remove, {}, {}, {}},
      {{"remove", "/home/anna/Belege"}, CtlCommand::Remove, {}, {}, QStringLiteral("/home/anna/Belege")},
      {{"sync"}, CtlCommand::Sync, {}, {}, {}},
      {{"watch"}, CtlCommand::Watch, {}, {}, {}},
      {{"activity"}, CtlCommand::Activity, {}, {}, {}},
  };
  for (const Case& c : cases) {
    // Adds the arguments to each failure message until the end of this round of the loop, which
    // tells the rows apart.
    SCOPED_TRACE(c.arguments.join(u' ').toStdString());
    const CtlOptions options = parsed(c.arguments);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.email, c.email);
    EXPECT_EQ(options.name, c.name);
    EXPECT_EQ(options.path, c.path);
    EXPECT_FALSE(options.json);
    EXPECT_EQ(options.dataDir, std::nullopt);
  }
}

TEST(CommandLine, GlobalOptionsStandBeforeOrAfterTheCommand) {
  // Covers both spellings of the option with a value, and options split around the command; all
  // three lists must give the same result.
  for (const QStringList& arguments :
       {QStringList{"--json", "--data-dir", "/srv/ferrolyn", "status"}, QStringList{"status", "--data-dir=/srv/ferrolyn", "--json"},
        QStringList{"--data-dir=/srv/ferrolyn", "status", "--json"}}) {
    SCOPED_TRACE(arguments.join(u' ').toStdString());
    const CtlOptions options = parsed(arguments);
    EXPECT_EQ(options.command, CtlCommand::Status);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.dataDir, QStringLiteral("/srv/ferrolyn"));
  }
}

TEST(CommandLine, HelpAndVersionNeedNoCommand) {
  EXPECT_TRUE(parsed({"--help"}).help);
  EXPECT_TRUE(parsed({"-h"}).help);
  EXPECT_TRUE(parsed({"status", "--help"}).help);
  const CtlOptions version = parsed({"--version"});
  EXPECT_TRUE(version.version);
  // The command stays unset instead of raising the "Es fehlt ein Befehl." error that an otherwise
  // empty command line gets.
  EXPECT_EQ(version.command, std::nullopt);
}

TEST(CommandLine, WrongUsageIsNamed) {
  struct Case {
    QStringList arguments;
    QString message;
  };
  // Near misses have messages of their own: "--data-dir" at the end lacks a value, while
  // "--data-dir=" has an empty one. Likewise "add" alone lacks its folder, while a folder of
  // blanks counts as empty. A global option such as "--json" does not replace the command.
  const std::vector<Case> cases = {
      {{}, "Es fehlt ein Befehl."},
      {{"--json"}, "Es fehlt ein Befehl."},
      {{"frobnicate"},
       "Unbekannter Befehl. Bekannt sind: login, register, reset-password, logout, folders, add, remove, sync, "
       "status, watch, activity."},
      {{"status", "--verbose"}, "Unbekannte Option „--verbose“."},
      {{"login"}, "„login“ braucht „--email ADRESSE“."},
      {{"register", "--name", "Anna"}, "„register“ braucht „--email ADRESSE“."},
      {{"status", "--email", "anna@example.com"}, "„status“ nimmt keine Option „--email“."},
      {{"login", "--email", "anna@example.com", "--name", "Anna"}, "„--name“ gilt nur für „register“."},
      {{"login", "--email"}, "Die Option „--email“ braucht einen Wert."},
      {{"status", "--data-dir"}, "Die Option „--data-dir“ braucht einen Wert."},
      {{"status", "--data-dir="}, "„--data-dir“ braucht einen Ordner."},
      {{"status", "--json=yes"}, "Die Option „--json“ nimmt keinen Wert."},
      {{"add"}, "„add“ braucht einen Ordner."},
      {{"add", "  "}, "Der Ordner ist leer."},
      {{"add", "a", "b"}, "Zu viele Argumente für „add“."},
      {{"sync", "now"}, "Zu viele Argumente für „sync“."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.join(u' ').toStdString());
    EXPECT_EQ(usageErrorOf(c.arguments), c.message);
  }
}

TEST(CommandLine, APasswordOnTheCommandLineIsRefusedWithoutRepeatingIt) {
  // The password comes as an option's value in both spellings, as a surplus argument, behind an
  // unknown option and in the command's place. This is why the messages for unknown commands and
  // surplus arguments must not quote what was typed, and why an unknown option may be named only
  // without its value.
  for (const QStringList& arguments :
       {QStringList{"login", "--email", "anna@example.com", "--password", "Geheim-123"},
        QStringList{"login", "--email", "anna@example.com", "--password=Geheim-123"},
        QStringList{"login", "--email", "anna@example.com", "Geheim-123"},
        QStringList{"login", "--email", "anna@example.com", "--pw=Geheim-123"}, QStringList{"Geheim-123"}}) {
    SCOPED_TRACE(arguments.join(u' ').toStdString());
    const QString message = usageErrorOf(arguments);
    // An empty message would pass the next check without proving anything.
    EXPECT_FALSE(message.isEmpty());
    // Looks for the first part only, so a shortened password is caught too.
    EXPECT_FALSE(message.contains(QStringLiteral("Geheim"))) << message.toStdString();
  }
  // The known option gets a message of its own that names the accepted ways to enter a password.
  EXPECT_EQ(usageErrorOf({"login", "--email", "anna@example.com", "--password", "x"}),
            QStringLiteral("Das Passwort wird nie als Argument angenommen. Gib es über die Standardeingabe oder "
                           "FERROLYN_PASSWORD ein."));
}

}  // namespace
