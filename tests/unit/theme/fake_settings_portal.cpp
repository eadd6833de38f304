/*
 * Answers on a D-Bus connection as the desktop portal's settings service, holding a single colour
 * scheme value. Clients fetch it through Read or ReadOne and hear of changes through the
 * SettingChanged signal; the version decides whether ReadOne exists for them.
 */
#include "fake_settings_portal.h"

#include <QDBusMessage>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

}  // namespace

FakeSettingsPortal::FakeSettingsPortal(QDBusConnection bus, int version, uint colorScheme)
    : bus_(std::move(bus)), version_(version), colorScheme_(colorScheme) {
  // The object is exported before the name is claimed, so whoever sees the name can already call
  // it. If the export fails, the name is not requested.
  registered_ = bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) && bus_.registerService(kService);
}

FakeSettingsPortal::~FakeSettingsPortal() {
  bus_.unregisterService(kService);
  bus_.unregisterObject(kPath);
}

void FakeSettingsPortal::changeColorScheme(uint colorScheme) {
  colorScheme_ = colorScheme;
  announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), colorScheme);
}

void FakeSettingsPortal::announce(const QString& nameSpace, const QString& key, uint value) {
  QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
  // The extra QDBusVariant makes the value travel as a D-Bus variant instead of a bare unsigned
  // integer.
  signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
  bus_.send(signal);
}

QDBusVariant FakeSettingsPortal::Read(const QString& nameSpace, const QString& key) {
  const QDBusVariant value = ReadOne(nameSpace, key);
  return QDBusVariant(QVariant::fromValue(value));
}

QDBusVariant FakeSettingsPortal::ReadOne(const QString& nameSpace, const QString& key) {
  // Read calls this method directly, but the message then still names Read, so version 1 keeps
  // answering it. After an error reply, Qt does not send the returned value.
  if (calledFromDBus() && message().member() == QStringLiteral("ReadOne") && version_ < 2) {
    sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method ReadOne"));
    return {};
  }
  if (nameSpace != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) {
    sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
    return {};
  }
  return QDBusVariant(colorScheme_);
}
