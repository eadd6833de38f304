#pragma once

#include <QObject>
#include <QString>

#include "platform/autostart_entry.h"

class QJSEngine;
class QQmlEngine;

// The "Beim Anmelden starten" switch's side (QML singleton "Autostart"):
// whether the program's autostart entry is in place, and turning it on or
// off. A failure leaves the entry as it was and says why.
class AutostartQml : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  // Empty when the last change went through.
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)

 public:
  explicit AutostartQml(AutostartEntry entry, QObject* parent = nullptr);

  static AutostartQml* create(QQmlEngine* engine, QJSEngine* scriptEngine);

  bool enabled() const { return entry_.isEnabled(); }
  QString errorMessage() const { return errorMessage_; }

  Q_INVOKABLE void setEnabled(bool on);

 Q_SIGNALS:
  void changed();

 private:
  AutostartEntry entry_;
  QString errorMessage_;
};
