/*
 * Turns values from QML into arguments for the global formatters, whose names the methods share,
 * so the calls need the leading :: to get past the members.
 */
#include "utils/file_formatters_qml.h"

#include <QDateTime>

#include "utils/file_formatters.h"

QString FileFormattersQml::formatDateTime(const QVariant& value) const {
  const QDateTime time = value.toDateTime();
  if (!time.isValid()) return ::formatDateTime(std::nullopt);
  return ::formatDateTime(DateTime::fromMilliseconds(time.toMSecsSinceEpoch(), time.timeSpec() == Qt::UTC));
}

QString FileFormattersQml::formatFileSize(qint64 bytes) const { return ::formatFileSize(bytes); }
