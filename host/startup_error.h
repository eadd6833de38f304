#pragma once

#include <QString>

class QWindow;

// Says why the program cannot start: always on the console, and when no
// terminal shows the console (started from a launcher), also in a window
// that stays until the user closes it.
// `mainWindow`, when there is one already, carries the window and takes it
// along when it closes.
void reportStartupError(const QString& reason, QWindow* mainWindow = nullptr);
