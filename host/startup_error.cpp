/*
 * Writes the reason to standard error and, unless that is a terminal, also shows it in a QML
 * window, blocking in a local event loop until the window is hidden. Without a main window,
 * termination signals close the error window; with one, hiding the main window does.
 */
#include "host/startup_error.h"

#include <QEventLoop>
#include <QPointer>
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
  QPointer<QWindow> window;
  // Caught from before the window exists: a signal while it loads would
  // otherwise end the process by default, without the status below.
  if (!mainWindow) {
    // The engine is the context, so the handler ends with this call and does not outlive the local
    // pointer it refers to.
    onTerminationSignals(engine, [&window] {
      if (window) window->close();
    });
  }
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/host/StartupError.qml")));
  std::unique_ptr<QObject> created(component.createWithInitialProperties({{QStringLiteral("message"), reason}}));
  window = qobject_cast<QWindow*>(created.get());
  // If the QML does not load as a window, the text on standard error has to do.
  if (!window) return;
  if (mainWindow) {
    window->setTransientParent(mainWindow);
    QObject::connect(mainWindow, &QWindow::visibleChanged, window, [window = window.data()](bool visible) {
      if (!visible) window->close();
    });
  }
  QEventLoop loop;
  QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop](bool visible) {
    if (!visible) loop.quit();
  });
  window->show();
  loop.exec();
}
