#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "platform/anchored_path.h"

// Folders that got new names (files put in place) not yet synced to disk,
// each held open once however many files went into it. Collected on one
// thread; a batch taken out may be synced on another.
class UnsyncedFolders {
 public:
  // Adds the open folder `folder` unless it is held already. Raises
  // std::filesystem::filesystem_error when it cannot be read or held.
  void add(int folder);
  bool empty() const { return folders_.empty(); }
  // Hands over the folders collected so far; collecting starts afresh.
  std::vector<UniqueFd> take();

 private:
  std::map<std::pair<std::uint64_t, std::uint64_t>, UniqueFd> folders_;  // by device and inode
};
