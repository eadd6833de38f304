#pragma once

#include <QObject>
#include <QString>

class FerrolynAuthService;
class QJSEngine;
class QQmlEngine;

// The sign-in service as the screens see it (QML singleton "AuthService"):
// its state, re-read on every notification, and the operations the screens
// start without waiting for them.
class AuthServiceQml : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isInitialized READ isInitialized NOTIFY changed)
  Q_PROPERTY(bool hasCurrentUser READ hasCurrentUser NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(QString accountLabel READ accountLabel NOTIFY changed)
  // "google.com" or "apple.com" while that sign-in waits for the browser.
  Q_PROPERTY(QString waitingProvider READ waitingProvider NOTIFY changed)

 public:
  explicit AuthServiceQml(FerrolynAuthService* service, QObject* parent = nullptr);

  static AuthServiceQml* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  FerrolynAuthService* service() const { return service_; }

  bool isInitialized() const;
  bool hasCurrentUser() const;
  bool isBusy() const;
  QString accountLabel() const;
  QString waitingProvider() const;

  Q_INVOKABLE void signInWithGoogle();
  Q_INVOKABLE void signInWithApple();
  Q_INVOKABLE void cancelProviderSignIn();

 Q_SIGNALS:
  void changed();

 private:
  FerrolynAuthService* service_;
};
