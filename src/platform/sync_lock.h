#pragma once

#include <QString>

#include <optional>

// Keeps a second process from running a sync on the same data folder: an
// exclusive flock on "sync.lock" in that folder, held while this object
// lives. The kernel drops the lock when the process ends, also when it is
// killed, so a crashed run never blocks the next one.
class SyncLock {
 public:
  static constexpr const char* kFileName = "sync.lock";

  // The folder's lock, or nothing while another holder has it. Fails with
  // std::system_error when the lock file cannot be opened.
  static std::optional<SyncLock> tryAcquire(const QString& folder);

  SyncLock(SyncLock&& other) noexcept;
  SyncLock& operator=(SyncLock&& other) noexcept;
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  ~SyncLock();

 private:
  explicit SyncLock(int descriptor) : descriptor_(descriptor) {}

  int descriptor_ = -1;
};
