#pragma once

#include <QString>

#include <stdexcept>

#include "core/task.h"

// The open command ran but could not open its target; the reason in German.
class OpenCommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's "open" command (xdg-open on Linux, open on macOS), always
// started without a shell and with exactly one argument.
class OpenCommand {
 public:
  virtual ~OpenCommand() = default;

  // Returns as soon as the command has started; fails with ProcessStartError.
  virtual Task<void> start(QString target);
  // Starts the command and waits until it has ended. Fails with
  // ProcessStartError, or with OpenCommandError when it ends with an error.
  virtual Task<void> run(QString target);

  static QString program();
};
