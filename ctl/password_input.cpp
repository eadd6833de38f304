/*
 * Takes the password from the environment, from piped input or from a prompt, in that order. At a
 * prompt, a HiddenInput object keeps echo off while one line is read. It shares the saved terminal
 * settings with a signal handler, which puts them back if the user breaks off.
 */
#include "password_input.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace {

const char* const kVariable = "FERROLYN_PASSWORD";

// The terminal's settings before echo was switched off; the handlers below
// put them back when the user breaks off at the prompt.
termios savedTerminal;
// This type may be both written by the program and read in a signal handler.
volatile std::sig_atomic_t echoIsOff = 0;

extern "C" void restoreEchoAndDie(int signalNumber) {
  if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  // The default action is restored and the signal raised again, so the program still ends by that
  // signal and its parent sees so.
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

// Switches echo off for its lifetime; newlines are still echoed.
class HiddenInput {
 public:
  HiddenInput() {
    // On failure both previous handlers stay SIG_ERR and echoIsOff stays 0, so the destructor
    // changes nothing.
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    // The handler writes savedTerminal back, so it is installed only after that has been filled.
    previousInterrupt_ = std::signal(SIGINT, restoreEchoAndDie);
    previousTerminate_ = std::signal(SIGTERM, restoreEchoAndDie);
    termios hidden = savedTerminal;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    hidden.c_lflag |= ECHONL;
    echoIsOff = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &hidden) == 0;
  }
  ~HiddenInput() {
    // Echo returns before the handlers are given up, so a Ctrl+C in between does not leave a
    // silent terminal.
    if (echoIsOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
    echoIsOff = 0;
    if (previousInterrupt_ != SIG_ERR) std::signal(SIGINT, previousInterrupt_);
    if (previousTerminate_ != SIG_ERR) std::signal(SIGTERM, previousTerminate_);
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  void (*previousInterrupt_)(int) = SIG_ERR;
  void (*previousTerminate_)(int) = SIG_ERR;
};

QString readLine() {
  std::string line;
  std::getline(std::cin, line);
  // Input with Windows line ends keeps its "\r" after getline: "abc\r" becomes "abc". At the end
  // of input the line is empty.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return QString::fromStdString(line);
}

QString promptHidden(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const HiddenInput hidden;
  return readLine();
}

}  // namespace

PasswordInput readPassword(bool confirm) {
  // A variable that is set but empty counts too, and no prompt follows.
  if (qEnvironmentVariableIsSet(kVariable)) {
    PasswordInput input{qEnvironmentVariable(kVariable), std::nullopt};
    qunsetenv(kVariable);
    return input;
  }
  // Piped input is read once, even with confirm.
  if (!::isatty(STDIN_FILENO)) return PasswordInput{readLine(), std::nullopt};

  PasswordInput input{promptHidden("Passwort: "), std::nullopt};
  if (confirm && promptHidden("Passwort wiederholen: ") != input.password) {
    // The first entry stays in password, so callers must look at error before using it.
    input.error = QStringLiteral("Die Passwörter stimmen nicht überein.");
  }
  return input;
}
