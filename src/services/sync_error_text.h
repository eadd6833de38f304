#pragma once

#include <QString>

#include <exception>

// The user text of an error of a sync run or a usage query: the error's
// text without "Exception: " noise, or one of the fixed texts for an
// expired session and a folder the program may not read.
QString syncErrorText(std::exception_ptr error);

// Whether the error ends the whole run rather than the one file in hand:
// no session, a 401 after renewal, the preferences store, a service that
// cannot be reached, memory, a stop.
bool endsSyncRun(std::exception_ptr error);
