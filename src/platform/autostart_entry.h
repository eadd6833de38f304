#pragma once

#include <QString>

#include <stdexcept>

// Writing or removing the entry failed; the reason in German.
class AutostartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program's XDG autostart entry: a desktop file in the user's autostart
// folder that starts `program` with "--background" when the user logs in.
class AutostartEntry {
 public:
  static constexpr const char* kFileName = "ferrolyn.desktop";

  AutostartEntry(QString entryPath, QString program);

  // $XDG_CONFIG_HOME/autostart/ferrolyn.desktop (~/.config when unset),
  // starting the running program.
  static AutostartEntry forThisProgram();

  const QString& path() const { return path_; }

  // The entry exists and the desktop has not been told to skip it
  // ("Hidden=true", "X-GNOME-Autostart-enabled=false").
  bool isEnabled() const;
  // Writes the entry whole (never half a file), creating the folder.
  // Fails with AutostartError.
  void enable() const;
  // Removes the entry; one that is not there is fine. Fails with AutostartError.
  void disable() const;

  // The entry's text.
  QString text() const;
  // `argument` as one quoted argument of an Exec line, with the desktop
  // entry escapes for quotes, backslashes, "$", "`", "%" and line breaks.
  static QString quotedExecArgument(const QString& argument);

 private:
  QString path_;
  QString program_;
};
