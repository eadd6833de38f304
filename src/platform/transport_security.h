#pragma once

#include <QString>
#include <QUrl>

// Plain http is for the loopback development stack only; everything that
// leaves the machine goes over https.

// An absolute https URL with a host, or an http URL to a loopback host.
bool isSecureOrLoopbackUrl(const QUrl& url);

// "host:port" (or "[v6-address]:port") whose host is loopback.
bool isLoopbackHostAndPort(const QString& hostAndPort);
