#pragma once

#include <QString>

#include <optional>

// Where the password of login and register comes from: FERROLYN_PASSWORD when
// it is set, else one line of standard input, read without echo when that is
// a terminal. Never from the arguments, which every user of the machine can
// read.
struct PasswordInput {
  QString password;
  // A German sentence when the password could not be taken.
  std::optional<QString> error;
};

// On a terminal the prompt goes to standard error, and with `confirm` the
// password is asked twice. The variable is removed from the environment once
// read, so that no program started later inherits it.
PasswordInput readPassword(bool confirm);
