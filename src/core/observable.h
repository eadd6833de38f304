#pragma once

#include <QObject>

// Base of the services that views watch: one `changed` signal after every
// change of state a view shows; views re-read everything on each one.
class Observable : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

 Q_SIGNALS:
  void changed();

 protected:
  void notifyListeners() { Q_EMIT changed(); }
};
