#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/date_time.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/observable.h"
#include "core/task.h"
#include "models/ferrolyn_release_info.h"

class HttpClient;
class OpenCommand;
class PreferencesStore;

// A failed release query, with a German text.
class FerrolynUpdateException : public FerrolynException {
 public:
  using FerrolynException::FerrolynException;
};

// Asks the service for the latest desktop release, remembers the version
// the user dismissed and opens the download page.
class FerrolynUpdateService : public Observable {
  Q_OBJECT
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)

 public:
  using Clock = std::function<DateTime()>;

  static constexpr const char* kInstalledVersion = "1.0.0";
  static constexpr int kInstalledBuildNumber = 1;

  FerrolynUpdateService(std::shared_ptr<PreferencesStore> store, std::shared_ptr<HttpClient> http, QString baseUrl,
                        std::shared_ptr<OpenCommand> openCommand, Clock clock = &DateTime::now);

  bool isChecking() const { return isChecking_; }
  const std::optional<FerrolynReleaseInfo>& latestRelease() const { return latestRelease_; }
  const std::optional<DateTime>& lastCheckedAt() const { return lastCheckedAt_; }
  // What the sync screen shows the banner for.
  bool hasOfferedUpdate() const;

  Task<void> checkForUpdates(bool force = false);
  Task<void> dismissCurrentUpdate();
  Task<void> openDownloadPage();
  // Opens https URLs (http only for loopback hosts) with the open command.
  Task<void> openExternalUrl(QString url);

  static QList<std::int64_t> _versionParts(const std::optional<QString>& version);
  // Compares with the installed version: 1 newer, -1 older, 0 equal.
  static int _compareVersions(const std::optional<QString>& version);
  static std::int64_t _asInt(const Json& value);

 private:
  Task<FerrolynReleaseInfo> queryLatestRelease();

  std::shared_ptr<PreferencesStore> store_;
  std::shared_ptr<HttpClient> http_;
  QString baseUrl_;
  std::shared_ptr<OpenCommand> openCommand_;
  Clock clock_;

  std::optional<FerrolynReleaseInfo> latestRelease_;
  bool isChecking_ = false;
  std::optional<DateTime> lastCheckedAt_;
};
