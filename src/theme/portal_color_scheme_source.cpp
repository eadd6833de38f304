/*
 * Asks the desktop portal over D-Bus for the light/dark preference and keeps the last answer. The
 * constructor subscribes to changes and sends one asynchronous read; the reply and later signals
 * pass through the same decoding and the same setter, which announces real changes. Until the
 * portal names dark or light, preference() answers from Qt's style hints.
 */
#include "theme/portal_color_scheme_source.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QStyleHints>

#include <utility>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// "Read" wraps the value in one more variant than "ReadOne" does.
ColorSchemePreference preferenceFromValue(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = qvariant_cast<QDBusVariant>(value).variant();
  // A value that is not a number, or a number other than 1 and 2, counts as no preference.
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return ColorSchemePreference::NoPreference;
  if (scheme == 1) return ColorSchemePreference::Dark;
  if (scheme == 2) return ColorSchemePreference::Light;
  return ColorSchemePreference::NoPreference;
}

}  // namespace

PortalColorSchemeSource::PortalColorSchemeSource(QDBusConnection bus, QObject* parent)
    : ColorSchemeSource(parent), bus_(std::move(bus)) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  // The cast fails when no GUI application exists, and the style hints are then left out.
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // This forwards Qt's signal even while a portal answer takes precedence, so preferenceChanged
    // does not prove that preference() has a new value.
    connect(app->styleHints(), &QStyleHints::colorSchemeChanged, this, &ColorSchemeSource::preferenceChanged);
  }
#endif
  if (!bus_.isConnected()) return;
  // Subscribing comes before reading, so a change made while the read is under way is not missed.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(_onSettingChanged(QDBusMessage)));
  _read(QStringLiteral("ReadOne"));
}

ColorSchemePreference PortalColorSchemeSource::preference() const {
  if (portalPreference_ != ColorSchemePreference::NoPreference) return portalPreference_;
  return _styleHintsPreference();
}

void PortalColorSchemeSource::_read(const QString& method) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call << kNamespace << kKey;
  // The watcher is a child of this object, so a call still pending when the source is destroyed
  // reports to nobody.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, method](QDBusPendingCallWatcher* finished) { _onReadFinished(finished, method); });
}

void PortalColorSchemeSource::_onReadFinished(QDBusPendingCallWatcher* watcher, const QString& method) {
  // The watcher is still emitting its signal here, so it must not be deleted directly.
  watcher->deleteLater();
  const QDBusPendingReply<QDBusVariant> reply = *watcher;
  if (reply.isError()) {
    // Portals before version 2 only know "Read".
    if (method == QStringLiteral("ReadOne") && reply.error().type() == QDBusError::UnknownMethod) {
      // The retry happens at most once, since the second call arrives with "Read" as its method.
      _read(QStringLiteral("Read"));
    }
    return;
  }
  _setPortalPreference(preferenceFromValue(QVariant::fromValue(reply.value())));
}

void PortalColorSchemeSource::_onSettingChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  // The signal is sent for all portal settings, so other namespaces and keys are dropped here.
  if (arguments.size() != 3 || arguments[0].toString() != kNamespace || arguments[1].toString() != kKey) return;
  _setPortalPreference(preferenceFromValue(arguments[2]));
}

void PortalColorSchemeSource::_setPortalPreference(ColorSchemePreference preference) {
  if (preference == portalPreference_) return;
  // Stored before the signal, because listeners call preference() from their slots.
  portalPreference_ = preference;
  Q_EMIT preferenceChanged();
}

ColorSchemePreference PortalColorSchemeSource::_styleHintsPreference() const {
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    switch (app->styleHints()->colorScheme()) {
      case Qt::ColorScheme::Dark:
        return ColorSchemePreference::Dark;
      case Qt::ColorScheme::Light:
        return ColorSchemePreference::Light;
      default:
        break;
    }
  }
#endif
  return ColorSchemePreference::NoPreference;
}
