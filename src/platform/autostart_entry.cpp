/*
 * Switches the program's start at login on and off by managing one desktop file. That file is the
 * only state: enable() writes text() to it, disable() deletes it, and isEnabled() reads it anew
 * each time, so changes made by the desktop or the user count. text() relies on
 * quotedExecArgument() to make the program path fit an Exec line.
 */
#include "platform/autostart_entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

AutostartEntry::AutostartEntry(QString entryPath, QString program)
    : path_(std::move(entryPath)), program_(std::move(program)) {}

AutostartEntry AutostartEntry::forThisProgram() {
  // The program path below comes from Qt's application object, which must exist before this is
  // called.
  const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return AutostartEntry(config + QStringLiteral("/autostart/") + QLatin1String(kFileName),
                        QCoreApplication::applicationFilePath());
}

// The two keys count only inside [Desktop Entry], and a file without them is enabled. Exec is not
// looked at, so an entry that starts another program path counts too.
bool AutostartEntry::isEnabled() const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return false;
  bool inMainGroup = false;
  while (!file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if (line.startsWith('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype equals = line.indexOf('=');
    if (equals < 0) continue;
    const QByteArray key = line.left(equals).trimmed();
    const QByteArray value = line.mid(equals + 1).trimmed();
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

QString AutostartEntry::quotedExecArgument(const QString& argument) {
  QString quoted = QStringLiteral("\"");
  for (const QChar c : argument) {
    // Inside quotes these four take a backslash; the string escapes that
    // follow double every backslash once more.
    if (c == u'"' || c == u'`' || c == u'$') {
      // A path a$b is written as a\\$b: one backslash for the quoting, doubled by the string
      // escape.
      quoted += QStringLiteral("\\\\");
      quoted += c;
    } else if (c == u'\\') {
      quoted += QStringLiteral("\\\\\\\\");
    } else if (c == u'%') {
      // A single percent sign would start a field code such as %f.
      quoted += QStringLiteral("%%");
    } else if (c == u'\n') {
      quoted += QStringLiteral("\\n");
    } else if (c == u'\t') {
      quoted += QStringLiteral("\\t");
    } else if (c == u'\r') {
      quoted += QStringLiteral("\\r");
    } else {
      quoted += c;
    }
  }
  return quoted + u'"';
}

QString AutostartEntry::text() const {
  // arg() does not scan the inserted text again, so doubled percent signs in the path arrive
  // unchanged.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Version=1.5\n"
             "Name=Ferrolyn\n"
             "Comment=Hält lokale Ordner mit deinem Ferrolyn-Cloudspeicher synchron\n"
             "Exec=%1 --background\n"
             "Icon=ferrolyn\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(quotedExecArgument(program_));
}

void AutostartEntry::enable() const {
  const QString folder = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(folder)) {
    throw AutostartError(QStringLiteral("Der Autostart-Ordner „%1“ lässt sich nicht anlegen.").arg(folder).toStdString());
  }
  // QSaveFile writes to a temporary file and renames it on commit(), so a failure leaves the
  // previous entry as it was.
  QSaveFile file(path_);
  if (!file.open(QIODevice::WriteOnly) || file.write(text().toUtf8()) < 0 || !file.commit()) {
    throw AutostartError(
        QStringLiteral("Der Autostart-Eintrag „%1“ lässt sich nicht schreiben: %2").arg(path_, file.errorString()).toStdString());
  }
}

void AutostartEntry::disable() const {
  QFile file(path_);
  // exists() follows links and is false for a dangling one, which still has to be removed.
  if (!QFileInfo(path_).exists() && !QFileInfo(path_).isSymLink()) return;
  if (!file.remove()) {
    throw AutostartError(
        QStringLiteral("Der Autostart-Eintrag „%1“ lässt sich nicht entfernen: %2").arg(path_, file.errorString()).toStdString());
  }
}
