/*
 * Merges the sign-in screen's own failure text with the service's messages into one text and one
 * error style. Setters notify only on a real change, and one signal covers all properties. An
 * e-mail action runs detached: _runEmailAction clears the last failure, and _keepFailure stores
 * the new one if the action returns false.
 */
#include "screens/desktop_login_screen_state.h"

#include "core/spawn.h"
#include "screens/auth_service_qml.h"
#include "services/ferrolyn_auth_service.h"

void DesktopLoginScreenState::setAuth(AuthServiceQml* auth) {
  if (auth_ == auth) return;
  // Otherwise a replaced adapter would go on triggering this screen's signal.
  if (auth_) disconnect(auth_, nullptr, this, nullptr);
  auth_ = auth;
  if (auth_) connect(auth_, &AuthServiceQml::changed, this, &DesktopLoginScreenState::changed);
  Q_EMIT changed();
}

void DesktopLoginScreenState::setRegisterMode(bool value) {
  if (isRegisterMode_ == value) return;
  isRegisterMode_ = value;
  Q_EMIT changed();
}

void DesktopLoginScreenState::setShowPassword(bool value) {
  if (showPassword_ == value) return;
  showPassword_ = value;
  Q_EMIT changed();
}

FerrolynAuthService* DesktopLoginScreenState::service() const { return auth_ ? auth_->service() : nullptr; }

QString DesktopLoginScreenState::message() const {
  // Presence decides, not content: a present but empty text still ends the search.
  std::optional<QString> first = actionError_;
  if (!first && service()) first = service()->errorMessage();
  if (!first && service()) first = service()->infoMessage();
  return first.value_or(QString()).trimmed();
}

bool DesktopLoginScreenState::messageIsError() const {
  std::optional<QString> source = service() ? service()->errorMessage() : std::nullopt;
  if (!source) source = actionError_;
  return source && !source->trimmed().isEmpty();
}

void DesktopLoginScreenState::_submit(const QString& name, const QString& email, const QString& password) {
  if (!service()) return;
  if (isRegisterMode_) {
    _runEmailAction(service()->registerWithEmailPassword(name, email, password));
  } else {
    _runEmailAction(service()->signInWithEmailPassword(email, password));
  }
}

void DesktopLoginScreenState::_resetPassword(const QString& email) {
  if (!service()) return;
  _runEmailAction(service()->sendPasswordResetForEmail(email));
}

void DesktopLoginScreenState::_runEmailAction(Task<bool> action) {
  actionError_.reset();
  Q_EMIT changed();
  spawn(_keepFailure(QPointer<DesktopLoginScreenState>(this), service(), std::move(action)));
}

// Static, with the screen as a QPointer, because the coroutine can outlive the screen: the pointer
// turns null when the screen is destroyed. The service has no such guard and must outlive the
// action.
Task<void> DesktopLoginScreenState::_keepFailure(QPointer<DesktopLoginScreenState> screen,
                                                 FerrolynAuthService* service, Task<bool> action) {
  const bool succeeded = co_await std::move(action);
  // The gate may have discarded the screen while the action ran.
  if (succeeded || !screen) co_return;
  // A copy, so the text stays until the next e-mail action even if the service drops its own.
  screen->actionError_ = service->errorMessage();
  Q_EMIT screen->changed();
}
