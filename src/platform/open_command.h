#pragma once

#include <QString>

#include "core/task.h"

// The system's "open" command (xdg-open on Linux, open on macOS), always
// started without a shell and with exactly one argument.
class OpenCommand {
 public:
  virtual ~OpenCommand() = default;

  // Returns as soon as the command has started; fails with ProcessStartError.
  virtual Task<void> start(QString target);
  // Starts the command and waits until it has ended; its exit status and
  // output are not looked at. Fails with ProcessStartError.
  virtual Task<void> run(QString target);

  static QString program();
};
