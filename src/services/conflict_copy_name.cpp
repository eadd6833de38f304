#include "services/conflict_copy_name.h"

#include <QFile>

#include <climits>

namespace {

// Splits "Bericht.txt" into "Bericht" and ".txt"; a leading dot or none
// at all leaves the whole name as the stem.
std::pair<QString, QString> stemAndExtension(const QString& fileName) {
  const qsizetype dot = fileName.lastIndexOf(u'.');
  if (dot <= 0) return {fileName, QString()};
  return {fileName.left(dot), fileName.sliced(dot)};
}

QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QChar(u'0')); }

QString stamp(const DateTime& time) {
  const DateTime::Fields f = time.fields();
  return QStringLiteral("%1-%2-%3 %4%5")
      .arg(f.year, 4, 10, QChar(u'0'))
      .arg(twoDigits(f.month), twoDigits(f.day), twoDigits(f.hour), twoDigits(f.minute));
}

qsizetype bytes(const QString& text) { return QFile::encodeName(text).size(); }

}  // namespace

QString conflictCopyName(const QString& fileName, const DateTime& cloudTime, int attempt) {
  auto [stem, extension] = stemAndExtension(fileName);
  QString marker = QStringLiteral(" (Konfliktkopie ") + stamp(cloudTime);
  if (attempt > 1) marker += u' ' + QString::number(attempt);
  marker += u')';
  // An extension too long to keep beside the marker goes into the stem.
  if (bytes(marker) + bytes(extension) >= NAME_MAX) {
    stem += extension;
    extension.clear();
  }
  while (!stem.isEmpty() && bytes(stem) + bytes(marker) + bytes(extension) > NAME_MAX) {
    stem.chop(stem.size() >= 2 && stem.at(stem.size() - 1).isLowSurrogate() ? 2 : 1);
  }
  return stem + marker + extension;
}
