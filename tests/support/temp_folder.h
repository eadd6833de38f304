#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder();
  const QString& path() const { return path_; }
  QString file(const QString& relative) const { return path_ + u'/' + relative; }

  // Writes `content` to the relative path, creating folders on the way.
  QString write(const QString& relative, const QByteArray& content) const;
  // Sets the modification time in milliseconds since the epoch.
  void setModified(const QString& relative, std::int64_t millisecondsSinceEpoch) const;
  QByteArray read(const QString& relative) const;
  bool exists(const QString& relative) const;

 private:
  QTemporaryDir dir_;
  QString path_;
};

// True when the process may read files regardless of their permissions
// (root), which makes permission-denied cases impossible to arrange.
bool runningWithFileAccessOverride();
