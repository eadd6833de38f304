#pragma once

#include <stdexcept>
#include <stop_token>

// Raised where work gave up because its stop token was triggered: a user
// signed out, closed the program or interrupted the command. Not a failure
// of the work itself.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("stopped on request") {}
};

inline void throwIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Stopped();
}
