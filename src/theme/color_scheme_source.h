#pragma once

#include <QObject>

enum class ColorSchemePreference { NoPreference, Dark, Light };

// Where the desktop's light/dark preference comes from; tells when it
// changes while the program runs.
class ColorSchemeSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual ColorSchemePreference preference() const = 0;

 Q_SIGNALS:
  void preferenceChanged();
};
