/*
 * Checks how starts over the same data folder find each other through a socket in the runtime
 * folder. The first claim() wins; a later one returns false and makes the holder emit
 * showRequested, which needs the event loop to turn, hence the waits. The claim ends with the
 * object that holds it.
 */
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include "host/single_instance.h"
#include "support/temp_folder.h"

namespace {

// The runtime folder is the test's own.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = qgetenv("XDG_RUNTIME_DIR");
    // A runtime folder belongs to its user alone, mode 0700, so the temp folder is given the same
    // rights.
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
  }
  void TearDown() override { qputenv("XDG_RUNTIME_DIR", previous_); }

  TempFolder runtime;
  TempFolder data;

 private:
  QByteArray previous_;
};

TEST_F(SingleInstanceTest, ALaterStartOverTheSameDataAsksTheFirstToShowItsWindow) {
  SingleInstance first(data.file(QStringLiteral("ferrolyn")));
  ASSERT_TRUE(first.claim());
  EXPECT_TRUE(first.socketPath().startsWith(runtime.path() + u'/'));
  QSignalSpy shows(&first, &SingleInstance::showRequested);

  SingleInstance second(data.file(QStringLiteral("ferrolyn")));
  EXPECT_FALSE(second.claim());
  EXPECT_TRUE(QTest::qWaitFor([&] { return shows.size() == 1; }, 5000));

  // The same folder written otherwise is the same data.
  SingleInstance third(data.file(QStringLiteral("./ferrolyn/")));
  EXPECT_FALSE(third.claim());
  EXPECT_TRUE(QTest::qWaitFor([&] { return shows.size() == 2; }, 5000));
}

TEST_F(SingleInstanceTest, OtherDataIsAnotherInstance) {
  SingleInstance first(data.file(QStringLiteral("anna")));
  ASSERT_TRUE(first.claim());
  SingleInstance other(data.file(QStringLiteral("ben")));
  EXPECT_TRUE(other.claim());
  EXPECT_NE(first.socketPath(), other.socketPath());
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheFirstEndedTakesOver) {
  {
    // Leaving the block destroys the holder, which must free the claim for the next start.
    SingleInstance first(data.file(QStringLiteral("ferrolyn")));
    ASSERT_TRUE(first.claim());
  }
  SingleInstance next(data.file(QStringLiteral("ferrolyn")));
  EXPECT_TRUE(next.claim());
}

TEST_F(SingleInstanceTest, ASocketLeftByAKilledInstanceIsNoObstacle) {
  // Only asked for its socket path and never claims, so the file made there is the sole obstacle.
  SingleInstance probe(data.file(QStringLiteral("ferrolyn")));
  // What a killed holder leaves: a socket file nobody listens on.
  QFile stale(probe.socketPath());
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  SingleInstance next(data.file(QStringLiteral("ferrolyn")));
  ASSERT_TRUE(next.claim());
  // A further start shows that the takeover works in full: next has to be listening on the path,
  // not merely have won the claim.
  SingleInstance later(data.file(QStringLiteral("ferrolyn")));
  QSignalSpy shows(&next, &SingleInstance::showRequested);
  EXPECT_FALSE(later.claim());
  EXPECT_TRUE(QTest::qWaitFor([&] { return shows.size() == 1; }, 5000));
}

}  // namespace
