#pragma once

#include <QString>

// Standard output and standard error in UTF-8, flushed at once so that the
// lines of a long-running command reach a pipe or a log as they happen.
void writeOut(const QString& text);
void writeErr(const QString& text);

bool stdoutIsTerminal();
// Columns of the terminal on standard output; 80 when unknown.
int terminalWidth();
