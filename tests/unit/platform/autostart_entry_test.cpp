/*
 * Checks the desktop entry that starts the program at login: what is written, when it counts as
 * on, and how it is removed. Each test works in a temporary folder, so the user's real autostart
 * folder is not touched. The written Exec line is not compared with a fixed text but decoded again
 * as a desktop would do it, and must give back the program's path and its one argument.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "platform/autostart_entry.h"
#include "support/temp_folder.h"

namespace {

// A file that cannot be opened reads as empty text, so it shows up as a failed comparison in the
// caller.
QString readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Returns the first match with its "Exec=" still in front, or an empty string if there is none.
QString execLine(const QString& entryText) {
  for (const QString& line : entryText.split(u'\n')) {
    if (line.startsWith(QLatin1String("Exec="))) return line;
  }
  return {};
}

// Undoes what a desktop does to an Exec value: the string escapes first,
// then the quoting, then "%%". One quoted argument, then the rest.
QStringList execArguments(const QString& execValue) {
  // The layers have to come off in this order, since the escapes of the outer one hide those of
  // the inner. Four backslashes in the file become two in this pass and one in the next, which is
  // how a single backslash in a path survives.
  QString unescaped;
  for (qsizetype i = 0; i < execValue.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (execValue[i] == u'\\' && i + 1 < execValue.size()) {
      const QChar next = execValue[++i];
      unescaped += next == u'n' ? QChar(u'\n') : next == u't' ? QChar(u'\t') : next == u'r' ? QChar(u'\r') : next;
    } else {
      unescaped += execValue[i];
    }
  }
  QStringList arguments;
  QString current;
  bool quoted = false;
  for (qsizetype i = 0; i < unescaped.size(); ++i) {
    const QChar c = unescaped[i];
    // Inside quotes a backslash makes the next character literal, so an escaped quote does not end
    // the argument. Outside quotes it is an ordinary character.
    if (quoted && c == u'\\' && i + 1 < unescaped.size()) {
      current += unescaped[++i];
    } else if (c == u'"') {
      quoted = !quoted;
    } else if (c == u' ' && !quoted) {
      arguments << current;
      current.clear();
    } else if (c == u'%' && i + 1 < unescaped.size() && unescaped[i + 1] == u'%') {
      // "100%%" becomes "100%"; a single percent sign is passed on unchanged.
      current += u'%';
      ++i;
    } else {
      current += c;
    }
  }
  // The last argument has no space after it to close it, so it is added here.
  arguments << current;
  return arguments;
}

TEST(AutostartEntry, WritesAnEntryThatStartsThisProgramInTheBackgroundWhateverItsPath) {
  // Each path after the first needs some care: a space, characters that are special inside quotes,
  // a backslash and a percent sign, a line break, and letters outside ASCII.
  const QStringList programs = {
      QStringLiteral("/usr/bin/Ferrolyn"),
      QStringLiteral("/home/anna/Meine Programme/Ferrolyn"),
      QStringLiteral("/opt/\"quoted\"/$HOME/`id`/Ferrolyn"),
      QStringLiteral("/opt/back\\slash/100%/Ferrolyn"),
      QStringLiteral("/opt/zwei\nZeilen/Ferrolyn"),
      QStringLiteral("/opt/Größe ü/Ferrolyn"),
  };
  for (const QString& program : programs) {
    // New for each path, so the entry starts out as off and enabling it also has to create the
    // autostart folder.
    TempFolder config;
    const QString path = config.file(QStringLiteral("autostart/ferrolyn.desktop"));
    const AutostartEntry entry(path, program);
    EXPECT_FALSE(entry.isEnabled());
    entry.enable();
    EXPECT_TRUE(entry.isEnabled()) << program.toStdString();
    const QString text = readText(path);
    EXPECT_TRUE(text.startsWith(QLatin1String("[Desktop Entry]\nType=Application\n"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("\nName=Ferrolyn\n")));
    // One line per key: a line break in the path stays escaped.
    EXPECT_EQ(text.count(u'\n'), 9) << text.toStdString();
    const QString exec = execLine(text);
    ASSERT_FALSE(exec.isEmpty()) << text.toStdString();
    // Skips the five characters of "Exec=". Exactly two arguments must come out, so a space in the
    // path may not split it.
    EXPECT_EQ(execArguments(exec.mid(5)), (QStringList{program, QStringLiteral("--background")}))
        << exec.toStdString();
  }
}

TEST(AutostartEntry, TurningOffRemovesItAndOffStaysQuiet) {
  TempFolder config;
  const AutostartEntry entry(config.file(QStringLiteral("autostart/ferrolyn.desktop")), QStringLiteral("/usr/bin/Ferrolyn"));
  // Nothing exists yet, so this checks that turning off what is already off raises no error; the
  // doubled enable() below checks the same for on.
  entry.disable();
  entry.enable();
  entry.enable();
  EXPECT_TRUE(entry.isEnabled());
  entry.disable();
  EXPECT_FALSE(entry.isEnabled());
  EXPECT_FALSE(QFileInfo::exists(entry.path()));
  // Only the entry goes; the folder is the desktop's.
  EXPECT_TRUE(QFileInfo(config.file(QStringLiteral("autostart"))).isDir());
}

TEST(AutostartEntry, AnEntryTheDesktopWasToldToSkipReadsAsOff) {
  // Either key can switch the entry off, and spelled the other way round they leave it on. The
  // last row has Hidden=true in a different group, where it says nothing about the entry itself.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"[Desktop Entry]\nExec=Ferrolyn\n", true},
      {"[Desktop Entry]\nExec=Ferrolyn\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=Ferrolyn\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=Ferrolyn\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& [text, enabled] : cases) {
    TempFolder config;
    config.write(QStringLiteral("ferrolyn.desktop"), text);
    // The program given here differs from the one in the file, so the answer rests on the keys and
    // not on a matching Exec line.
    EXPECT_EQ(AutostartEntry(config.file(QStringLiteral("ferrolyn.desktop")), QStringLiteral("/x")).isEnabled(), enabled)
        << text;
  }
}

TEST(AutostartEntry, AFolderThatCannotBeWrittenIsAnErrorAndLeavesItOff) {
  TempFolder config;
  // A file where the autostart folder would be.
  config.write(QStringLiteral("autostart"), "kein Ordner");
  const AutostartEntry entry(config.file(QStringLiteral("autostart/ferrolyn.desktop")), QStringLiteral("/usr/bin/Ferrolyn"));
  // The folder cannot be created because a plain file has its name. Asking for the state
  // afterwards still gives a plain "off" and no exception.
  EXPECT_THROW(entry.enable(), AutostartError);
  EXPECT_FALSE(entry.isEnabled());
}

TEST(AutostartEntry, TheProgramsEntryLivesInTheConfigHome) {
  TempFolder config;
  // A null result means the variable was not set, while an empty one means it was set to nothing;
  // the restore below keeps the two apart. The environment belongs to the whole process, so a
  // changed value would carry over into later tests.
  const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  EXPECT_EQ(AutostartEntry::forThisProgram().path(), config.file(QStringLiteral("autostart/ferrolyn.desktop")));
  if (previous.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", previous);
  }
}

}  // namespace
