#pragma once

class QWindow;

// Closes `window` when the process gets SIGTERM, SIGINT or SIGHUP, so that
// ending the program from a terminal or the session takes the same way out
// as the user closing the window. A second signal ends the process at once.
// Call once, for the main window.
void closeOnTerminationSignals(QWindow& window);
