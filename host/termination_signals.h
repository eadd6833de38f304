#pragma once

#include <functional>

class QObject;

// Calls `end` when the process gets SIGTERM, SIGINT or SIGHUP, so that
// ending the program from a terminal or the session takes the same way out
// as "Beenden". A second signal ends the process at once. Call once; `end`
// runs in the event loop while `context` lives.
void onTerminationSignals(QObject& context, std::function<void()> end);
