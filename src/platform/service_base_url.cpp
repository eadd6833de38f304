/*
 * Resolves the service address from the environment, then the JSON config file, then the build
 * default, and passes the winner through a single validation. The first non-empty source wins: a
 * bad value there raises ServiceBaseUrlError and does not fall through to the next source. Nothing
 * is cached, so every call looks at the environment again.
 */
#include "platform/service_base_url.h"

#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QUrl>

#include "core/json.h"

#ifndef FERROLYN_DEFAULT_API_BASE_URL
#error "FERROLYN_DEFAULT_API_BASE_URL must be set by the build"
#endif

namespace {

[[noreturn]] void reject(const QString& text, const QString& reason) {
  throw ServiceBaseUrlError(QStringLiteral("Die Dienstadresse „%1“ ist nicht verwendbar: %2").arg(text, reason).toStdString());
}

// The config file's "apiBaseUrl", or empty text when the file does not exist.
QString configuredBaseUrl() {
  const QString path = serviceConfigFilePath();
  QFile file(path);
  // A missing file counts as "not configured": the empty text sends serviceBaseUrl on to the build
  // default. A file that exists but cannot be opened raises instead.
  if (!file.exists()) return {};
  if (!file.open(QIODevice::ReadOnly)) {
    throw ServiceBaseUrlError(QStringLiteral("%1 kann nicht gelesen werden: %2").arg(path, file.errorString()).toStdString());
  }
  try {
    return jsonTextOr(parseJson(std::string_view(file.readAll().toStdString())), "apiBaseUrl", QString());
  } catch (const Json::exception& error) {
    throw ServiceBaseUrlError(QStringLiteral("%1 ist kein gültiges JSON: %2").arg(path, QString::fromUtf8(error.what())).toStdString());
  }
}

}  // namespace

bool isLoopbackHost(const QString& host) {
  // Compared as text because QHostAddress parses only literal addresses and looks nothing up; any
  // other host name therefore counts as not loopback.
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

QString validatedServiceBaseUrl(const QString& text) {
  QString trimmed = text.trimmed();
  while (trimmed.endsWith(u'/')) trimmed.chop(1);
  const QUrl url(trimmed, QUrl::StrictMode);
  // Text of nothing but slashes is empty by now, and an address without a scheme is relative; both
  // end here.
  if (trimmed.isEmpty() || !url.isValid() || url.isRelative()) reject(text, QStringLiteral("keine vollständige Adresse"));
  if (url.host().isEmpty()) reject(text, QStringLiteral("kein Rechnername"));
  if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty()) {
    reject(text, QStringLiteral("Abfrage, Fragment und Anmeldedaten sind nicht erlaubt"));
  }
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http")) {
    // QUrl gives an IPv6 host without its brackets, so "[::1]" arrives as "::1", which
    // QHostAddress can parse.
    if (!isLoopbackHost(url.host())) reject(text, QStringLiteral("http ist nur für diesen Rechner (Loopback) erlaubt, sonst bitte https"));
  } else if (scheme != QLatin1String("https")) {
    reject(text, QStringLiteral("die Adresse muss mit https beginnen"));
  }
  return trimmed;
}

QString serviceConfigFilePath() {
  QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (configHome.isEmpty()) configHome = QDir::homePath() + QStringLiteral("/.config");
  return configHome + QStringLiteral("/ferrolyn/config.json");
}

QString serviceBaseUrl() {
  QString value = qEnvironmentVariable("FERROLYN_API_BASE_URL");
  if (value.isEmpty()) value = configuredBaseUrl();
  if (value.isEmpty()) value = QStringLiteral(FERROLYN_DEFAULT_API_BASE_URL);
  return validatedServiceBaseUrl(value);
}
