#include <QGuiApplication>
#include <QIcon>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "app/ferrolyn_main.h"
#include "core/spawn.h"
#include "host/main_window.h"
#include "host/termination_signals.h"

namespace {

// A start that cannot show the application ends the program with the
// reason on the console; `failed` keeps a later window close from turning
// that end into a success.
Task<void> startApplication(MainWindow* window, bool* failed) {
  try {
    co_await ferrolynMain(*window);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Ferrolyn: %s\n", error.what());
    *failed = true;
    QCoreApplication::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Ferrolyn"));
  QGuiApplication::setApplicationVersion(QStringLiteral(FERROLYN_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral("ferrolyn"));
  QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/ferrolyn.svg")));

  MainWindow window;
  closeOnTerminationSignals(window);
  window.show();
  bool startFailed = false;
  // Started from the running loop, so that a failure can end it.
  QTimer::singleShot(0, &window, [&window, &startFailed] { spawn(startApplication(&window, &startFailed)); });
  const int status = app.exec();
  return startFailed ? 1 : status;
}
