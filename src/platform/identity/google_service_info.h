#pragma once

#include <QHash>
#include <QProcessEnvironment>
#include <QString>

#include <optional>
#include <stdexcept>

// The file name the identity provider's configuration ships under; failures
// to find or read it name it so that the user sees the configuration hint.
inline constexpr const char* kGoogleServiceInfoFileName = "GoogleService-Info.plist";

// The configuration file is missing, unreadable or lacks a required value.
class GoogleServiceInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The values of "GoogleService-Info.plist" (an XML property list with one
// top-level dict), read by name: API_KEY, PROJECT_ID, CLIENT_ID, ...
class GoogleServiceInfo {
 public:
  // Reads the file; fails with a GoogleServiceInfoError.
  static GoogleServiceInfo read(const QString& path);
  static GoogleServiceInfo parse(const QByteArray& xml);

  // Where the file is found: the path in FERROLYN_GOOGLE_SERVICE_INFO when
  // set, else next to the executable, else in $XDG_CONFIG_HOME/ferrolyn/.
  static QString locate(const QProcessEnvironment& environment);

  // A value's text form ("true"/"false" for booleans); none when absent.
  std::optional<QString> value(const QString& key) const;
  // A value that must be present and non-empty.
  QString required(const QString& key) const;

  QString apiKey() const { return required(QStringLiteral("API_KEY")); }
  QString projectId() const { return required(QStringLiteral("PROJECT_ID")); }

 private:
  QHash<QString, QString> values_;
};
