/*
 * Shows QML the update service's state and the fields of its latest release, read afresh at each
 * call. There may be no release, so the getters for its fields go through hasRelease and fall back
 * to an empty value or false. Operations are handed to spawn, and their effect reaches the screen
 * through the change signal.
 */
#include "screens/update_service_qml.h"

#include "core/spawn.h"
#include "screens/screen_services.h"
#include "services/ferrolyn_update_service.h"

UpdateServiceQml::UpdateServiceQml(FerrolynUpdateService* service, QObject* parent)
    : QObject(parent), service_(service) {
  connect(service, &Observable::changed, this, &UpdateServiceQml::changed);
}

UpdateServiceQml* UpdateServiceQml::create(QQmlEngine* engine, QJSEngine*) {
  return new UpdateServiceQml(screenUpdateService(engine));
}

bool UpdateServiceQml::isChecking() const { return service_->isChecking(); }

bool UpdateServiceQml::hasOfferedUpdate() const { return service_->hasOfferedUpdate(); }

// Says that a release is known, not that it is offered: a dismissed one can still be present.
bool UpdateServiceQml::hasRelease() const { return service_->latestRelease().has_value(); }

QString UpdateServiceQml::version() const {
  // The check comes first because an empty optional must not be dereferenced.
  return hasRelease() ? service_->latestRelease()->version : QString();
}

QString UpdateServiceQml::label() const { return hasRelease() ? service_->latestRelease()->label : QString(); }

QStringList UpdateServiceQml::notes() const { return hasRelease() ? service_->latestRelease()->notes : QStringList(); }

bool UpdateServiceQml::mandatory() const { return hasRelease() && service_->latestRelease()->mandatory; }

QString UpdateServiceQml::installedVersion() const {
  // Taken from a class constant, not from the service's state, which is why the property is
  // CONSTANT and has no notify signal.
  return QString::fromLatin1(FerrolynUpdateService::kInstalledVersion);
}

void UpdateServiceQml::checkForUpdates(bool force) { spawn(service_->checkForUpdates(force)); }

void UpdateServiceQml::dismissCurrentUpdate() { spawn(service_->dismissCurrentUpdate()); }

void UpdateServiceQml::openDownloadPage() { spawn(service_->openDownloadPage()); }
