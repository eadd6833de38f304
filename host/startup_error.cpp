#include "host/startup_error.h"

#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <unistd.h>

#include "host/termination_signals.h"

static void initStartupErrorResources() { Q_INIT_RESOURCE(folder_chooser); }

void reportStartupError(const QString& reason, QWindow* mainWindow) {
  std::fprintf(stderr, "Ferrolyn: %s\n", reason.toLocal8Bit().constData());
  if (::isatty(STDERR_FILENO)) return;
  initStartupErrorResources();
  QQmlEngine engine;
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/host/StartupError.qml")));
  std::unique_ptr<QObject> created(component.createWithInitialProperties({{QStringLiteral("message"), reason}}));
  auto* window = qobject_cast<QWindow*>(created.get());
  if (!window) return;
  if (mainWindow) {
    window->setTransientParent(mainWindow);
    QObject::connect(mainWindow, &QWindow::visibleChanged, window, [window](bool visible) {
      if (!visible) window->close();
    });
  } else {
    closeOnTerminationSignals(*window);
  }
  QEventLoop loop;
  QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
    if (!visible) loop.quit();
  });
  window->show();
  loop.exec();
}
