#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ferrolyn::server::testing {

// A ferrolyn-server of the test's own, started with extra flags on a free
// loopback port; stopped (SIGTERM, then waited for) when destroyed.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& binary, std::vector<std::string> flags,
                const std::string& authEmulatorHost);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& baseUrl() const { return baseUrl_; }
  // False when it did not answer within the time limit.
  bool ready() const { return ready_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::string baseUrl_;
  bool ready_ = false;
};

}  // namespace ferrolyn::server::testing
