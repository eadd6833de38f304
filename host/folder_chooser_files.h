#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

// The file-system side of our own folder chooser: paths as the user typed
// them, the folders to list and the folder the user makes. Paths keep the
// case of every segment as written.
class FolderChooserFiles : public QObject {
  Q_OBJECT
  // Why the last makeFolder failed, in German; empty after a success.
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  using QObject::QObject;

  QString error() const { return error_; }

  Q_INVOKABLE static QString homePath();
  // An absolute, cleaned path for what was typed or pasted: "~" stands for
  // home, a file:// address for its path, anything relative lies in `base`.
  // Empty for blank input.
  Q_INVOKABLE static QString resolve(const QString& typed, const QString& base);
  Q_INVOKABLE static bool isFolder(const QString& path);
  // The visible folders in `folder`, by name regardless of case.
  Q_INVOKABLE static QStringList subfolders(const QString& folder);
  Q_INVOKABLE static QString parentOf(const QString& path);
  // Makes `name` in `parent`; the new folder's path, or empty with `error` set.
  Q_INVOKABLE QString makeFolder(const QString& parent, const QString& name);

 Q_SIGNALS:
  void errorChanged();

 private:
  void setError(const QString& error);

  QString error_;
};
