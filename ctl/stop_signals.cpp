#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

int wakePipe[2] = {-1, -1};

extern "C" void writeWakeByte(int signalNumber) {
  const int savedErrno = errno;
  const char byte = static_cast<char>(signalNumber);
  // A full pipe already holds a pending stop; the byte may be dropped.
  [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
  errno = savedErrno;
}

void handle(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = writeWakeByte;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signalNumber, &action, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "sigaction");
  }
}

// Non-blocking, and closed in programs started later; pipe2 is Linux-only.
void openWakePipe() {
  if (::pipe(wakePipe) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (const int end : wakePipe) {
    ::fcntl(end, F_SETFD, FD_CLOEXEC);
    ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
  }
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  openWakePipe();
  notifier_ = std::make_unique<QSocketNotifier>(wakePipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    // One byte per signal, its number: two quick signals are still two requests.
    char bytes[16];
    ssize_t count;
    while ((count = ::read(wakePipe[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < count; ++i) Q_EMIT stopRequested(static_cast<unsigned char>(bytes[i]));
    }
  });
  handle(SIGINT);
  handle(SIGTERM);
}

StopSignals::~StopSignals() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  notifier_.reset();
  ::close(wakePipe[0]);
  ::close(wakePipe[1]);
  wakePipe[0] = wakePipe[1] = -1;
}
