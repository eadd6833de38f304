#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "core/task.h"

class QTcpSocket;

// The authorisation ended without a code: the user closed or denied it,
// or nobody answered in time. The text always contains "canceled".
class AuthorizationCanceled : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider answered the redirect with an error other than a denial.
class AuthorizationFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The receiving end of an RFC 8252 loopback redirect: listens on
// 127.0.0.1 with an ephemeral port and accepts exactly one request on the
// redirect path that carries the expected `state` (as query or as form
// body). It answers that request with a short German page and closes; other
// paths get 404 and a wrong or missing state gets 400, and both leave it
// waiting. Without an answer it gives up after the time limit.
class LoopbackRedirectListener : public QObject {
  Q_OBJECT

 public:
  explicit LoopbackRedirectListener(QString expectedState, QObject* parent = nullptr);
  ~LoopbackRedirectListener() override;

  // Starts listening and the clock; fails when no port can be opened.
  void start(std::chrono::milliseconds timeLimit);
  // "http://127.0.0.1:PORT/oauth2redirect"; valid after start().
  QString redirectUri() const;
  quint16 port() const;

  // The authorisation code; fails with AuthorizationCanceled or
  // AuthorizationFailed.
  Task<QString> code();
  // Ends the wait as if the user had closed the page: code() fails with
  // AuthorizationCanceled.
  void cancel();

 Q_SIGNALS:
  void finished();

 private:
  void acceptConnections();
  void readFrom(QTcpSocket* socket);
  void handleRequest(QTcpSocket* socket, const QByteArray& head, const QByteArray& body);
  void answer(QTcpSocket* socket, int status, const QString& heading, const QString& text);
  void finish(std::optional<QString> code, std::exception_ptr error);

  QString expectedState_;
  QTcpServer server_;
  QTimer timeLimit_;
  QHash<QTcpSocket*, QByteArray> pending_;
  std::optional<QString> code_;
  std::exception_ptr error_;
  bool finished_ = false;
};
