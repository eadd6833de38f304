#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class FerrolynUpdateService;
class QJSEngine;
class QQmlEngine;

// The update service as the sync screen sees it (QML singleton
// "UpdateService"): the latest release, whether it is offered, and the
// operations the screen starts without waiting for them.
class UpdateServiceQml : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)
  // A release exists, is newer than the installed one and was not dismissed.
  Q_PROPERTY(bool hasOfferedUpdate READ hasOfferedUpdate NOTIFY changed)
  Q_PROPERTY(bool hasRelease READ hasRelease NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QStringList notes READ notes NOTIFY changed)
  Q_PROPERTY(bool mandatory READ mandatory NOTIFY changed)
  Q_PROPERTY(QString installedVersion READ installedVersion CONSTANT)

 public:
  explicit UpdateServiceQml(FerrolynUpdateService* service, QObject* parent = nullptr);

  static UpdateServiceQml* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  bool isChecking() const;
  bool hasOfferedUpdate() const;
  bool hasRelease() const;
  QString version() const;
  QString label() const;
  QStringList notes() const;
  bool mandatory() const;
  QString installedVersion() const;

  Q_INVOKABLE void checkForUpdates(bool force);
  Q_INVOKABLE void dismissCurrentUpdate();
  Q_INVOKABLE void openDownloadPage();

 Q_SIGNALS:
  void changed();

 private:
  FerrolynUpdateService* service_;
};
