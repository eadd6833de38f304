/*
 * Turns typed text into clean paths, lists folders and creates new ones for the chooser. Only
 * makeFolder changes state: it stores its outcome through setError, which signals the property's
 * change.
 */
#include "host/folder_chooser_files.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <filesystem>
#include <system_error>

QString FolderChooserFiles::homePath() { return QDir::homePath(); }

QString FolderChooserFiles::resolve(const QString& typed, const QString& base) {
  QString text = typed.trimmed();
  if (text.isEmpty()) return {};
  if (text.startsWith(QStringLiteral("file:"))) text = QUrl(text).toLocalFile();
  if (text == u'~') {
    text = homePath();
  } else if (text.startsWith(QStringLiteral("~/"))) {
    // mid(1) drops the "~" but keeps the slash, so "~/a" becomes home plus "/a". "~name" is not
    // expanded and lies in the base folder.
    text = homePath() + text.mid(1);
  }
  if (!QDir::isAbsolutePath(text)) text = base + u'/' + text;
  return QDir::cleanPath(text);
}

bool FolderChooserFiles::isFolder(const QString& path) { return !path.isEmpty() && QFileInfo(path).isDir(); }

QStringList FolderChooserFiles::subfolders(const QString& folder) {
  return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
}

QString FolderChooserFiles::parentOf(const QString& path) {
  if (path.isEmpty() || path == u'/') return path;
  // Cleaning first removes a trailing slash; otherwise "/a/b/" would give "/a/b" instead of "/a".
  return QFileInfo(QDir::cleanPath(path)).path();
}

QString FolderChooserFiles::makeFolder(const QString& parent, const QString& name) {
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || trimmed == u'.' || trimmed == QStringLiteral("..") || trimmed.contains(u'/')) {
    setError(QStringLiteral("Bitte gib einen Ordnernamen ohne „/“ ein."));
    return {};
  }
  const QString path = QDir::cleanPath(parent + u'/' + trimmed);
  std::error_code error;
  // For a folder that already exists this returns false without setting the error code, which is
  // how the two reasons are told apart. Only the last segment is created, so the parent must
  // exist.
  if (!std::filesystem::create_directory(std::filesystem::path(path.toStdString()), error)) {
    const QString reason = error ? QString::fromStdString(error.message()) : QStringLiteral("Er ist schon vorhanden.");
    setError(QStringLiteral("Der Ordner konnte nicht angelegt werden: ") + reason);
    return {};
  }
  setError({});
  return path;
}

void FolderChooserFiles::setError(const QString& error) {
  if (error == error_) return;
  error_ = error;
  Q_EMIT errorChanged();
}
