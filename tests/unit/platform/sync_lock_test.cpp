/*
 * Checks that a folder's sync lock has one holder at a time, within this process and towards
 * others, and that it ends with its holder. tryAcquire answers a lock already taken with an empty
 * optional and a missing folder with an exception, so a caller can tell "busy" from "broken".
 */
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <system_error>

#include "platform/sync_lock.h"
#include "support/temp_folder.h"

namespace {

TEST(SyncLock, OneHolderAtATime) {
  TempFolder folder;
  std::optional<SyncLock> first = SyncLock::tryAcquire(folder.path());
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(folder.exists(QString::fromLatin1(SyncLock::kFileName)));
  EXPECT_FALSE(SyncLock::tryAcquire(folder.path()).has_value());

  // Moving the lock keeps it held.
  std::optional<SyncLock> moved = std::move(first);
  // A moved-from optional still contains its emptied lock. Destroying that must not release what
  // `moved` holds now.
  first.reset();
  EXPECT_FALSE(SyncLock::tryAcquire(folder.path()).has_value());

  moved.reset();
  EXPECT_TRUE(SyncLock::tryAcquire(folder.path()).has_value());
}

TEST(SyncLock, FoldersDoNotShareALock) {
  TempFolder one;
  TempFolder other;
  const std::optional<SyncLock> held = SyncLock::tryAcquire(one.path());
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(SyncLock::tryAcquire(other.path()).has_value());
}

TEST(SyncLock, AnotherProcessSeesTheLock) {
  const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
  if (flock.isEmpty()) GTEST_SKIP() << "flock(1) is not installed";
  TempFolder folder;
  const QString file = folder.file(QString::fromLatin1(SyncLock::kFileName));
  // With --nonblock, flock gives up at once if the lock is taken and exits with an error;
  // otherwise it runs `true` and exits with 0.
  const auto otherProcessGetsIt = [&] {
    return QProcess::execute(flock, {QStringLiteral("--nonblock"), file, QStringLiteral("true")}) == 0;
  };
  {
    // Held only to the end of this block, so the check after it sees the release.
    const std::optional<SyncLock> held = SyncLock::tryAcquire(folder.path());
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(otherProcessGetsIt());
  }
  EXPECT_TRUE(otherProcessGetsIt());
}

TEST(SyncLock, AMissingFolderIsAnError) {
  TempFolder folder;
  EXPECT_THROW(SyncLock::tryAcquire(folder.file(QStringLiteral("fehlt"))), std::system_error);
}

}  // namespace
