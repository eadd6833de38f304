/*
 * Asks a release endpoint for the latest version, keeps the answer as the current offer and hands
 * web addresses to the system's open command. A check runs through queryLatestRelease, then
 * compares the result with the version dismissed in the preferences store. The cached release
 * feeds both the offer test and the download page, so before a successful check there is no offer
 * and the page address comes from the base URL. Listeners are told when a check starts, when it
 * ends and after a dismissal.
 */
#include "services/ferrolyn_update_service.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

#include "platform/http_client.h"
#include "platform/open_command.h"
#include "platform/preferences_store.h"
#include "platform/service_base_url.h"
#include "services/ferrolyn_cloud_api_service.h"

namespace {

// Dismissals persist under this key, so renaming it would make a release the user has already
// dismissed show up again.
const QString kDismissedVersionKey = QStringLiteral("ferrolyn_update_dismissed_version_v1");
constexpr std::int64_t kMicrosPerHour = 3'600'000'000;

}  // namespace

FerrolynUpdateService::FerrolynUpdateService(std::shared_ptr<PreferencesStore> store, std::shared_ptr<HttpClient> http,
                                             QString baseUrl, std::shared_ptr<OpenCommand> openCommand, Clock clock)
    : store_(std::move(store)),
      http_(std::move(http)),
      baseUrl_(std::move(baseUrl)),
      openCommand_(std::move(openCommand)),
      clock_(std::move(clock)) {}

bool FerrolynUpdateService::hasOfferedUpdate() const {
  return latestRelease_ && latestRelease_->updateAvailable && !latestRelease_->dismissed;
}

// Splits at dots, plus signs and hyphens, and a piece that is no number counts as 0:
// "1.2.0-beta+5" becomes 1, 2, 0, 0, 5. A missing version is read as "0".
QList<std::int64_t> FerrolynUpdateService::_versionParts(const std::optional<QString>& version) {
  static const QRegularExpression separators(QStringLiteral("[.+-]"));
  QList<std::int64_t> parts;
  for (const QString& piece : version.value_or(QStringLiteral("0")).split(separators)) {
    parts.append(parseDecimalInt(piece.toStdString()).value_or(0));
  }
  return parts;
}

int FerrolynUpdateService::_compareVersions(const std::optional<QString>& version) {
  const QList<std::int64_t> left = _versionParts(version);
  const QList<std::int64_t> right = _versionParts(QString::fromLatin1(kInstalledVersion));
  // Walks to the end of the longer list and pads the shorter with zeros, so "1.0" equals an
  // installed "1.0.0" while "1.0.1" gives 1. Parts compare as numbers, which ranks 1.10 above 1.9.
  for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::int64_t a = i < left.size() ? left[i] : 0;
    const std::int64_t b = i < right.size() ? right[i] : 0;
    if (a != b) return a > b ? 1 : -1;
  }
  return 0;
}

std::int64_t FerrolynUpdateService::_asInt(const Json& value) { return jsonInt(value, 0); }

Task<FerrolynReleaseInfo> FerrolynUpdateService::queryLatestRelease() {
  QUrl url(baseUrl_ + QStringLiteral("/api/releases/latest"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("platform"), FerrolynCloudApiService::platformName());
  query.addQueryItem(QStringLiteral("currentVersion"), QString::fromLatin1(kInstalledVersion));
  query.addQueryItem(QStringLiteral("buildNumber"), QString::number(kInstalledBuildNumber));
  query.addQueryItem(QStringLiteral("channel"), QStringLiteral("stable"));
  url.setQuery(query);

  // Makes caches on the way ask the server again before they reuse a stored answer, so a new
  // release is not hidden behind an old response.
  HttpHeaders headers{{"Cache-Control", "no-cache"}};
  const HttpResponse response = co_await http_->get(url, std::move(headers));
  if (!response.isSuccess()) throw FerrolynUpdateException(QStringLiteral("Versionsprüfung konnte nicht geladen werden."));
  const Json answer = parseJson(response.text());
  if (!answer.is_object()) {
    throw FerrolynUpdateException(QStringLiteral("Versionsprüfung lieferte eine unerwartete Antwort."));
  }
  // A well-formed refusal carries its own message, which is preferred to the built-in text.
  if (!jsonFlag(answer, "ok")) {
    throw FerrolynUpdateException(jsonText(answer, "message").value_or(QStringLiteral("Versionsprüfung wurde abgelehnt.")));
  }
  auto latest = answer.find("latest");
  if (latest == answer.end() || !latest->is_object()) {
    throw FerrolynUpdateException(QStringLiteral("Release-Informationen fehlen."));
  }
  co_return FerrolynReleaseInfo::fromJson(*latest, baseUrl_);
}

// Without force, a check is skipped until six full hours have passed since the last successful
// one. Force lifts that limit but not the guard against a second check while one is running.
Task<void> FerrolynUpdateService::checkForUpdates(bool force) {
  if (isChecking_) co_return;
  const DateTime checkTime = clock_();
  if (!force && lastCheckedAt_) {
    // Whole hours, rounded down: 5 h 59 min gives 5 and is skipped, 6 h 0 min gives 6 and asks
    // again.
    const std::int64_t hours =
        (checkTime.microsecondsSinceEpoch() - lastCheckedAt_->microsecondsSinceEpoch()) / kMicrosPerHour;
    if (hours < 6) co_return;
  }
  isChecking_ = true;
  notifyListeners();
  try {
    const FerrolynReleaseInfo release = co_await queryLatestRelease();
    const QString dismissed = (co_await store_->getString(kDismissedVersionKey)).value_or(QString());
    // Dismissal holds for exactly one version: with 1.1.0 dismissed, a latest release of 1.2.0 is
    // offered again.
    latestRelease_ = release.withDismissed(dismissed == release.version);
    // Set only after both awaits succeeded, so a failed check does not start the six-hour wait.
    lastCheckedAt_ = checkTime;
  } catch (...) {
    // A failed check shows nothing; the next check without force asks again.
  }
  // Reached after success and failure alike because the handler above catches everything; a flag
  // left true would block every later check.
  isChecking_ = false;
  notifyListeners();
}

// The store is written before the cached release changes, so if saving throws, the update stays on
// offer. Without a cached release there is nothing to dismiss.
Task<void> FerrolynUpdateService::dismissCurrentUpdate() {
  if (!latestRelease_) co_return;
  const QString version = latestRelease_->version;
  co_await store_->setString(kDismissedVersionKey, version);
  latestRelease_ = latestRelease_->withDismissed(true);
  notifyListeners();
}

Task<void> FerrolynUpdateService::openDownloadPage() {
  QString url = latestRelease_ ? latestRelease_->downloadUrl : QString();
  // A blank address falls back to the base URL's page, and either one still has to pass the checks
  // in openExternalUrl.
  if (url.trimmed().isEmpty()) url = baseUrl_ + QStringLiteral("/download");
  co_await openExternalUrl(url);
}

// Takes the text by value so that the coroutine owns it while suspended.
Task<void> FerrolynUpdateService::openExternalUrl(QString url) {
  // The URL comes from the service's answer: only web pages are opened,
  // never a local file or another handler's scheme.
  const QUrl parsed(url, QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  const bool allowed = parsed.isValid() && !parsed.host().isEmpty() &&
                       (scheme == QLatin1String("https") ||
                        (scheme == QLatin1String("http") && isLoopbackHost(parsed.host())));
  if (!allowed) throw FerrolynUpdateException(QStringLiteral("Diese Adresse kann nicht geöffnet werden: ") + url);
  co_await openCommand_->start(url);
}
