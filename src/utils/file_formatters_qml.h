#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

// The display formatters as callable from QML, where a time arrives as a
// Date (QDateTime) and "no time yet" as null or undefined.
class FileFormattersQml : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  Q_INVOKABLE QString formatDateTime(const QVariant& value) const;
  Q_INVOKABLE QString formatFileSize(qint64 bytes) const;
};
