/*
 * Encodes text as UTF-8 for the C streams, and asks the system whether standard output is a
 * terminal and how wide it is.
 */
#include "console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace {

void write(std::FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // The length counts bytes, not characters: "ü" is one QChar but two bytes.
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
  std::fflush(stream);
}

}  // namespace

void writeOut(const QString& text) { write(stdout, text); }

void writeErr(const QString& text) { write(stderr, text); }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

int terminalWidth() {
  winsize size{};
  // The call fails on a pipe or a file, and a terminal may report 0 columns; both end in the
  // fallback.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
