/*
 * Finds the property list that configures the identity provider and turns its top-level dict into
 * a flat hash of strings. locate picks the path, read loads the bytes and hands them to parse, and
 * a value that is needed but absent is reported by required when it is asked for, not while
 * parsing.
 */
#include "platform/identity/google_service_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace {

const QString kFileName = QString::fromLatin1(kGoogleServiceInfoFileName);

// Puts the file name in front of every reason. Because it is marked noreturn, locate can end with
// it without returning a path.
[[noreturn]] void fail(const QString& reason) {
  throw GoogleServiceInfoError((kFileName + QStringLiteral(": ") + reason).toStdString());
}

// Reads one value element; nested arrays and dicts are skipped as a whole.
std::optional<QString> readValue(QXmlStreamReader& xml) {
  const QStringView kind = xml.name();
  if (kind == u"true" || kind == u"false") {
    // The element name is a view into the reader, so it is copied before skipCurrentElement moves
    // on.
    const QString flag = kind.toString();
    xml.skipCurrentElement();
    return flag;
  }
  if (kind == u"string" || kind == u"integer" || kind == u"real" || kind == u"date" || kind == u"data") {
    return xml.readElementText().trimmed();
  }
  xml.skipCurrentElement();
  return std::nullopt;
}

QString userConfigFolder(const QProcessEnvironment& environment) {
  QString base = environment.value(QStringLiteral("XDG_CONFIG_HOME"));
  // A relative XDG_CONFIG_HOME counts as unset. With HOME at /home/user the result is then
  // /home/user/.config/ferrolyn.
  if (base.isEmpty() || QDir::isRelativePath(base)) {
    base = environment.value(QStringLiteral("HOME"), QDir::homePath()) + QStringLiteral("/.config");
  }
  return QDir::cleanPath(base + QStringLiteral("/ferrolyn"));
}

}  // namespace

GoogleServiceInfo GoogleServiceInfo::read(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) fail(QStringLiteral("cannot read %1 (%2)").arg(path, file.errorString()));
  return parse(file.readAll());
}

GoogleServiceInfo GoogleServiceInfo::parse(const QByteArray& content) {
  QXmlStreamReader xml(content);
  if (!xml.readNextStartElement() || xml.name() != u"plist") fail(QStringLiteral("not a property list"));
  if (!xml.readNextStartElement() || xml.name() != u"dict") fail(QStringLiteral("no top-level dict"));

  GoogleServiceInfo info;
  QString key;
  while (xml.readNextStartElement()) {
    if (xml.name() == u"key") {
      key = xml.readElementText().trimmed();
      continue;
    }
    auto value = readValue(xml);
    // A key waits here for the element after it: a key element API_KEY followed by a string
    // element " abc " stores "abc". A repeated key keeps its last value.
    if (!key.isEmpty() && value) info.values_.insert(key, *value);
    // Cleared even when the value was skipped; otherwise the key of a nested dict would stay
    // around for a later value that has none.
    key.clear();
  }
  // The loop ends the same way at the end of the dict and at broken XML, so only this check tells
  // a cut-off file from a complete one.
  if (xml.hasError()) fail(QStringLiteral("malformed XML (%1)").arg(xml.errorString()));
  return info;
}

QString GoogleServiceInfo::locate(const QProcessEnvironment& environment) {
  const QString configured = environment.value(QStringLiteral("FERROLYN_GOOGLE_SERVICE_INFO"));
  if (!configured.isEmpty()) {
    // An explicit path that is not a file fails at once instead of falling back to the other
    // places, which could silently pick a different configuration.
    if (!QFileInfo(configured).isFile()) fail(QStringLiteral("not found at %1").arg(configured));
    return configured;
  }
  QStringList candidates;
  // applicationDirPath needs an application object; without one only the user's configuration
  // folder is searched.
  if (QCoreApplication::instance()) candidates << QCoreApplication::applicationDirPath() + u'/' + kFileName;
  candidates << userConfigFolder(environment) + u'/' + kFileName;
  for (const QString& candidate : candidates) {
    if (QFileInfo(candidate).isFile()) return candidate;
  }
  fail(QStringLiteral("not found (looked in %1)").arg(candidates.join(QStringLiteral(", "))));
}

std::optional<QString> GoogleServiceInfo::value(const QString& key) const {
  auto it = values_.constFind(key);
  if (it == values_.constEnd()) return std::nullopt;
  return *it;
}

QString GoogleServiceInfo::required(const QString& key) const {
  auto found = value(key);
  if (!found || found->isEmpty()) fail(QStringLiteral("%1 is missing").arg(key));
  return *found;
}
