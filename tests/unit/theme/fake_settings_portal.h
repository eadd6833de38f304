#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusVariant>
#include <QObject>

// The settings interface of an XDG desktop portal with one setting, the
// colour scheme. Version 1 portals only know "Read", which wraps the value
// in a second variant.
class FakeSettingsPortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  FakeSettingsPortal(QDBusConnection bus, int version, uint colorScheme);
  ~FakeSettingsPortal() override;

  bool isRegistered() const { return registered_; }
  // Changes the setting and announces it the way the portal does.
  void changeColorScheme(uint colorScheme);
  void announce(const QString& nameSpace, const QString& key, uint value);

 public Q_SLOTS:
  QDBusVariant Read(const QString& nameSpace, const QString& key);
  QDBusVariant ReadOne(const QString& nameSpace, const QString& key);

 private:
  QDBusConnection bus_;
  int version_;
  uint colorScheme_;
  bool registered_ = false;
};
