/*
 * Runs the server binary as a child process for a test and waits until it answers over HTTP. The
 * constructor picks a port, builds arguments and environment, spawns the child and polls it. It
 * ends with the server ready, with the child already gone, or at the deadline with the child still
 * running. The stored pid records whether there is a child left to stop.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "stack_client.h"

extern char** environ;

namespace ferrolyn::server::testing {
namespace {

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. The socket is closed again so that the server can bind the port itself.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

ServerProcess::ServerProcess(const std::filesystem::path& binary, std::vector<std::string> flags,
                             const std::string& authEmulatorHost) {
  const int port = freeLoopbackPort();
  baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
  flags.push_back("--port=" + std::to_string(port));
  flags.push_back("--listen=127.0.0.1");

  std::vector<std::string> environment = {"FIREBASE_AUTH_EMULATOR_HOST=" + authEmulatorHost};
  for (char** entry = environ; *entry; ++entry) {
    // The inherited entry is skipped so that the child sees just the host given by the test.
    if (!std::string(*entry).starts_with("FIREBASE_AUTH_EMULATOR_HOST=")) environment.emplace_back(*entry);
  }
  // These arrays hold pointers into the strings above, so flags and environment must not change
  // until the spawn call returns. Both end with a null pointer, as posix_spawn requires.
  std::vector<char*> argv = {const_cast<char*>(binary.c_str())};
  for (auto& flag : flags) argv.push_back(flag.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + binary.string());
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Any HTTP status will do, even an error, since it proves the server is answering; 0 means no
    // response came.
    if (httpRequest("GET", baseUrl_ + "/api/releases/latest?platform=none").status != 0) {
      ready_ = true;
      return;
    }
    // A match means the child has exited and has now been reaped. Clearing the pid keeps stop()
    // from signalling a number the system may reuse.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ServerProcess::stop() {
  // Makes repeated calls harmless, such as an explicit stop followed by the destructor. It also
  // keeps -1 away from kill, where it would address every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Blocks until the child has really ended, so its port and files are released before the test
  // goes on.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ServerProcess::~ServerProcess() { stop(); }

}  // namespace ferrolyn::server::testing
