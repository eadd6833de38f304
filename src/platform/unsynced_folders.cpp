#include "platform/unsynced_folders.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::filesystem::filesystem_error(what, std::error_code(errno, std::generic_category()));
}

}  // namespace

void UnsyncedFolders::add(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) fail("cannot read folder status");
  const FileIdentity identity = FileIdentity::of(status);
  auto [at, added] = folders_.try_emplace({identity.device, identity.inode});
  if (!added) return;
  // A descriptor of its own: the folder stays reachable after the write
  // that put the file there is gone.
  UniqueFd held(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (held.get() < 0) {
    folders_.erase(at);
    fail("cannot hold folder open");
  }
  at->second = std::move(held);
}

std::vector<UniqueFd> UnsyncedFolders::take() {
  std::vector<UniqueFd> taken;
  taken.reserve(folders_.size());
  for (auto& [identity, folder] : folders_) taken.push_back(std::move(folder));
  folders_.clear();
  return taken;
}
