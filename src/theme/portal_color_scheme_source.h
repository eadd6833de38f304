#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include "theme/color_scheme_source.h"

class QDBusPendingCallWatcher;

// The colour-scheme preference of the XDG desktop settings portal
// ("org.freedesktop.appearance" "color-scheme": 0 none, 1 dark, 2 light),
// read once without blocking and followed through its SettingChanged
// signal. Without an answer from the portal it falls back to Qt's own
// view of the desktop where Qt has one (6.5 and later).
class PortalColorSchemeSource : public ColorSchemeSource {
  Q_OBJECT

 public:
  explicit PortalColorSchemeSource(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  ColorSchemePreference preference() const override;

 private Q_SLOTS:
  // Takes the whole message: a typed signature would need the D-Bus
  // variant type registered before the first connection.
  void _onSettingChanged(const QDBusMessage& message);

 private:
  void _read(const QString& method);
  void _onReadFinished(QDBusPendingCallWatcher* watcher, const QString& method);
  void _setPortalPreference(ColorSchemePreference preference);
  ColorSchemePreference _styleHintsPreference() const;

  QDBusConnection bus_;
  ColorSchemePreference portalPreference_ = ColorSchemePreference::NoPreference;
};
