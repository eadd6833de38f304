#include "host/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

// The runtime folder is the user's own; the name tells data folders apart
// without carrying their paths into a socket name's few bytes.
QString instancePathFor(const QString& dataDirectory) {
  const QByteArray key = QDir::cleanPath(QFileInfo(dataDirectory).absoluteFilePath()).toUtf8();
  const QString hash = QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QStringLiteral("/ferrolyn-") + hash;
}

// How long a later start waits for the holder to listen, e.g. while both
// start at once.
constexpr int kAskMilliseconds = 10000;

}  // namespace

SingleInstance::SingleInstance(const QString& dataDirectory, QObject* parent)
    : QObject(parent),
      socketPath_(instancePathFor(dataDirectory) + QStringLiteral(".socket")),
      lock_(instancePathFor(dataDirectory) + QStringLiteral(".lock")) {
  // A holder that died leaves its lock; its process id shows it is stale.
  lock_.setStaleLockTime(0);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* asking = server_.nextPendingConnection()) {
      // Any connection is the request; nothing it sends is read.
      asking->disconnectFromServer();
      asking->deleteLater();
      Q_EMIT showRequested();
    }
  });
}

bool SingleInstance::claim() {
  const QDeadlineTimer deadline(kAskMilliseconds);
  while (true) {
    if (lock_.tryLock(0)) {
      // A socket left by a holder that died is in the way.
      QLocalServer::removeServer(socketPath_);
      server_.listen(socketPath_);
      return true;
    }
    if (lock_.error() != QLockFile::LockFailedError) return true;
    if (askHolderToShow()) return false;
    // The holder may be between its lock and its socket, or gone.
    if (deadline.hasExpired()) return false;
    QThread::msleep(100);
  }
}

bool SingleInstance::askHolderToShow() {
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (!socket.waitForConnected(1000)) return false;
  socket.disconnectFromServer();
  return true;
}
