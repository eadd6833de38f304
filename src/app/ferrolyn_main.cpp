#include "app/ferrolyn_main.h"

#include <QPointer>
#include <QQmlError>
#include <QQuickView>
#include <QStringList>

#include <stdexcept>

#include "screens/root_view.h"
#include "screens/screen_services.h"
#include "services/ferrolyn_auth_service.h"
#include "services/service_root.h"
#include "theme/ferrolyn_theme.h"

namespace {

// The window shows the theme's background from the start, so the wait for
// the sign-in state is no white flash on a dark desktop.
void paintWithTheme(QQuickView& view) {
  FerrolynTheme* theme = screenTheme(view.engine());
  view.setColor(theme->windowBackground());
  QObject::connect(theme, &Observable::changed, &view, [&view, theme] { view.setColor(theme->windowBackground()); });
}

}  // namespace

Task<void> ferrolynMain(QQuickView& view) {
  registerFerrolynQmlTypes();
  paintWithTheme(view);
  const QPointer<QQuickView> target(&view);

  // Reports its own failures in the service's message and never fails.
  co_await ferrolynAuthService()->initialize();
  if (!target) co_return;

  target->setSource(ferrolynRootViewUrl());
  if (target->status() != QQuickView::Ready) {
    QStringList reasons;
    for (const QQmlError& error : target->errors()) reasons << error.toString();
    throw std::runtime_error(
        QStringLiteral("The root view cannot be shown: %1").arg(reasons.join(QStringLiteral("; "))).toStdString());
  }
}
