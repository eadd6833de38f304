/*
 * Checks which of the waiting, sign-in and sync screens the root view shows as the sign-in state
 * moves on, and that one sign-in leads to one usage and one release request. The fixture holds a
 * new ScreenRig for each test, finds the screens by object name among the visible items and counts
 * requests at the fake cloud. Screen changes are awaited through the event loop, while settle()
 * before a count leaves time for an unwanted extra request to show up.
 */
#include <QPointer>

#include <gtest/gtest.h>

#include "core/spawn.h"
#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

class GateTest : public ::testing::Test {
 protected:
  bool showsWaiting() const { return rig.find(QStringLiteral("waitingView")) != nullptr; }
  bool showsLogin() const { return rig.find(QStringLiteral("desktopLoginScreen")) != nullptr; }
  bool showsSync() const { return rig.find(QStringLiteral("desktopSyncScreen")) != nullptr; }
  int usageQueries() { return rig.requestsTo("GET", ScreenRig::kUsagePath); }
  int releaseQueries() { return rig.requestsTo("GET", ScreenRig::kReleasePath); }
  // Both start actions of one bootstrap have been answered.
  bool startActionsDone(int expected) {
    // A request can be counted at the server before its answer is handled here, so the idle update
    // service and the initialised sync service are awaited too.
    return ScreenRig::waitUntil([&] {
      return usageQueries() == expected && releaseQueries() == expected && !rig.update.isChecking() &&
             rig.sync.initialized();
    });
  }

  ScreenRig rig;
};

TEST_F(GateTest, WaitsUntilTheSignInServiceIsInitialised) {
  rig.show();
  EXPECT_TRUE(showsWaiting());
  EXPECT_FALSE(showsLogin());
  EXPECT_FALSE(showsSync());

  rig.initializeAuth();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return showsLogin(); }));
  EXPECT_FALSE(showsWaiting());
  EXPECT_EQ(rig.view->title(), QStringLiteral("Ferrolyn"));
  // Nothing is started for nobody.
  EXPECT_EQ(usageQueries(), 0);
  EXPECT_EQ(releaseQueries(), 0);
}

TEST_F(GateTest, RestoredUserSeesTheSyncScreenStartedOnce) {
  rig.start(rig.user);
  EXPECT_TRUE(showsSync());
  EXPECT_FALSE(showsLogin());
  ASSERT_TRUE(startActionsDone(1));
  // The QPointer turns null if the item is destroyed, so the later comparison fails when the
  // screen was rebuilt, even at the same address.
  QPointer<QQuickItem> bootstrap = rig.find(QStringLiteral("desktopSyncBootstrap"));
  ASSERT_FALSE(bootstrap.isNull());

  // A notification that keeps the user signed in changes nothing shown.
  runSync(rig.auth.sendPasswordResetForEmail(QString()));
  ASSERT_TRUE(rig.auth.errorMessage().has_value());
  ScreenRig::settle();
  EXPECT_EQ(rig.find(QStringLiteral("desktopSyncBootstrap")), bootstrap.data());
  EXPECT_EQ(usageQueries(), 1);
  EXPECT_EQ(releaseQueries(), 1);
}

TEST_F(GateTest, EachSignInStartsTheSyncScreenOnceMore) {
  rig.start();
  ASSERT_TRUE(showsLogin());

  rig.signInWithForm(QString::fromLatin1(ScreenRig::kEmail), QString::fromLatin1(ScreenRig::kPassword));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return showsSync(); }));
  ASSERT_TRUE(startActionsDone(1));
  EXPECT_TRUE(rig.sync.initialized());

  rig.click(QStringLiteral("signOutButton"));
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return showsLogin(); }));
  EXPECT_FALSE(rig.sync.syncEnabled());
  EXPECT_EQ(rig.parts.identity->signOutCount(), 1);
  // A fresh sign-in screen: empty fields, sign-in mode, the sign-out note.
  EXPECT_EQ(rig.text(QStringLiteral("emailField")), QString());
  EXPECT_EQ(rig.text(QStringLiteral("submitButton")), QStringLiteral("Einloggen"));
  EXPECT_EQ(rig.text(QStringLiteral("messageText")), QStringLiteral("Du wurdest abgemeldet."));

  // Past the update service's own six-hour rule, so its check shows too.
  rig.updateClock = DateTime::fromMicroseconds(rig.updateClock.microsecondsSinceEpoch() + 7 * 3'600'000'000LL, false);
  // The clock now stands 7 * 3'600'000'000 = 25'200'000'000 µs later, one hour past the limit.
  rig.signIn();
  ASSERT_TRUE(ScreenRig::waitUntil([&] { return showsSync(); }));
  // Counts run on from the first sign-in, so two of each means one more.
  EXPECT_TRUE(startActionsDone(2));
  ScreenRig::settle();
  EXPECT_EQ(usageQueries(), 2);
  EXPECT_EQ(releaseQueries(), 2);
}

}  // namespace
