/*
 * Passes the sign-in service's state and operations on to QML without keeping a copy: getters ask
 * the service at each read, and its change signal becomes the notify signal of the properties.
 * Sign-ins are coroutines handed to spawn, so the calling screen does not get their result.
 */
#include "screens/auth_service_qml.h"

#include "core/spawn.h"
#include "screens/screen_services.h"
#include "services/ferrolyn_auth_service.h"

AuthServiceQml::AuthServiceQml(FerrolynAuthService* service, QObject* parent) : QObject(parent), service_(service) {
  connect(service, &Observable::changed, this, &AuthServiceQml::changed);
}

AuthServiceQml* AuthServiceQml::create(QQmlEngine* engine, QJSEngine*) {
  // No parent is needed: the QML engine takes ownership of the object a singleton callback
  // returns.
  return new AuthServiceQml(screenAuthService(engine));
}

bool AuthServiceQml::isInitialized() const { return service_->isInitialized(); }

bool AuthServiceQml::hasCurrentUser() const { return service_->currentUser() != nullptr; }

bool AuthServiceQml::isBusy() const { return service_->isBusy(); }

QString AuthServiceQml::accountLabel() const { return service_->accountLabel(); }

QString AuthServiceQml::waitingProvider() const { return service_->waitingProvider(); }

void AuthServiceQml::cancelProviderSignIn() { service_->cancelProviderSignIn(); }

void AuthServiceQml::signInWithGoogle() {
  spawn(service_->signInWithGoogle());
}

void AuthServiceQml::signInWithApple() {
  spawn(service_->signInWithApple());
}
