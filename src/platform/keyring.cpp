#include "platform/keyring.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <qt6keychain/keychain.h>

#include "core/awaitables.h"

namespace {

const QString kService = QStringLiteral("Ferrolyn");
const QString kSecretServiceName = QStringLiteral("org.freedesktop.secrets");

// Runs one job to its end. Jobs are never told to fall back to a plain
// settings file: a secret the keyring does not take stays where it was.
Task<QKeychain::Error> run(QKeychain::Job& job) {
  job.setAutoDelete(false);
  job.setInsecureFallback(false);
  // Started from the loop, after the wait below is connected: a job may
  // finish inside start().
  QMetaObject::invokeMethod(&job, [&job] { job.start(); }, Qt::QueuedConnection);
  co_await nextSignal(&job, &QKeychain::Job::finished);
  co_return job.error();
}

}  // namespace

Keyring::Keyring(QString scope) : scope_(std::move(scope)) {}

std::shared_ptr<Keyring> Keyring::ifAnswering(QString scope) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr) return nullptr;
  // Only a keyring that is running now: activating one on a desktop
  // without a login keyring would only ask the user for a password.
  if (!bus.interface()->isServiceRegistered(kSecretServiceName).value()) return nullptr;
  return std::make_shared<Keyring>(std::move(scope));
}

QString Keyring::entryName(const QString& key) const { return key + QLatin1Char(' ') + scope_; }

Task<std::optional<QString>> Keyring::read(QString key) {
  QKeychain::ReadPasswordJob job(kService);
  job.setKey(entryName(key));
  if (co_await run(job) != QKeychain::NoError) co_return std::nullopt;
  co_return job.textData();
}

Task<bool> Keyring::write(QString key, QString value) {
  QKeychain::WritePasswordJob job(kService);
  job.setKey(entryName(key));
  job.setTextData(value);
  co_return co_await run(job) == QKeychain::NoError;
}

Task<void> Keyring::remove(QString key) {
  QKeychain::DeletePasswordJob job(kService);
  job.setKey(entryName(key));
  co_await run(job);
}
