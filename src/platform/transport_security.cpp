/*
 * Judges the parsed URL and leaves it to isLoopbackHost which hosts count as loopback.
 */
#include "platform/transport_security.h"

#include "platform/service_base_url.h"

bool isSecureOrLoopbackUrl(const QUrl& url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

bool isLoopbackHostAndPort(const QString& hostAndPort) {
  // The prefix lets QUrl split host from port; "localhost:80/x" then has the path "/x" and is
  // refused.
  const QUrl url(QStringLiteral("http://") + hostAndPort.trimmed(), QUrl::StrictMode);
  return url.isValid() && url.path().isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() &&
         !url.hasFragment() && isLoopbackHost(url.host());
}
