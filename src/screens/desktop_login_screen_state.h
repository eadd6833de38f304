#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "core/task.h"

class AuthServiceQml;
class FerrolynAuthService;

// The sign-in screen's own state: the mode, whether the password shows, the
// failure text of its last e-mail action, and the message the screen shows.
// Lives and dies with the screen; an action that ends after the screen is
// gone leaves no trace.
class DesktopLoginScreenState : public QObject {
  Q_OBJECT
  Q_PROPERTY(AuthServiceQml* auth READ auth WRITE setAuth NOTIFY changed)
  Q_PROPERTY(bool isRegisterMode READ isRegisterMode WRITE setRegisterMode NOTIFY changed)
  Q_PROPERTY(bool showPassword READ showPassword WRITE setShowPassword NOTIFY changed)
  Q_PROPERTY(QString actionError READ actionErrorText NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(bool messageIsError READ messageIsError NOTIFY changed)

 public:
  using QObject::QObject;

  AuthServiceQml* auth() const { return auth_; }
  void setAuth(AuthServiceQml* auth);
  bool isRegisterMode() const { return isRegisterMode_; }
  void setRegisterMode(bool value);
  bool showPassword() const { return showPassword_; }
  void setShowPassword(bool value);
  const std::optional<QString>& actionError() const { return actionError_; }

  // The first present of the action's failure, the service's error and its
  // information, trimmed; empty when there is nothing to show.
  QString message() const;
  // Error style follows the service's error, or the action's failure when
  // the service has none.
  bool messageIsError() const;

  // Signs in, or creates the account in account-creation mode.
  Q_INVOKABLE void _submit(const QString& name, const QString& email, const QString& password);
  Q_INVOKABLE void _resetPassword(const QString& email);

 Q_SIGNALS:
  void changed();

 private:
  FerrolynAuthService* service() const;
  void _runEmailAction(Task<bool> action);
  static Task<void> _keepFailure(QPointer<DesktopLoginScreenState> screen, FerrolynAuthService* service,
                                 Task<bool> action);
  QString actionErrorText() const { return actionError_.value_or(QString()); }

  AuthServiceQml* auth_ = nullptr;
  bool isRegisterMode_ = false;
  bool showPassword_ = false;
  std::optional<QString> actionError_;
};
