#pragma once

#include <QString>

#include <stdexcept>

// The service base URL is unusable; the text says which value and why.
class ServiceBaseUrlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(const QString& host);

// Checks a base URL and returns it without trailing "/". It must be an
// absolute https URL with a host and without query, fragment or user info;
// http is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost).
QString validatedServiceBaseUrl(const QString& text);

// Where the setting lives when FERROLYN_API_BASE_URL is not set: the key
// "apiBaseUrl" of $XDG_CONFIG_HOME/ferrolyn/config.json (~/.config when unset).
QString serviceConfigFilePath();

// The setting, validated: FERROLYN_API_BASE_URL, else the config file, else
// the build default. Raises ServiceBaseUrlError for an unusable value or an
// unreadable config file.
QString serviceBaseUrl();
