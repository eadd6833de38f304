#pragma once

#include "command_line.h"

// Starts the process-wide services as the app does (sign-in state restored,
// folders loaded, the host's folder access on its channel), runs the
// command and returns the exit status. Needs a QCoreApplication.
int runCommand(const CtlOptions& options);
