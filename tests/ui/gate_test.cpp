#include <gtest/gtest.h>

#include "core/spawn.h"
#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

class GateTest : public ::testing::Test {
 protected:
  bool showsLogin() const { return rig.find(QStringLiteral("desktopLoginScreen")) != nullptr; }
  bool showsSync() const { return rig.find(QStringLiteral("desktopSyncScreen")) != nullptr; }

  ScreenRig rig;
};

TEST_F(GateTest, NobodySignedInShowsTheSignInScreen) {
  rig.start();
  EXPECT_TRUE(showsLogin());
  EXPECT_FALSE(showsSync());
  EXPECT_EQ(rig.find(QStringLiteral("waitingView")), nullptr);
  EXPECT_EQ(rig.view->title(), QStringLiteral("Ferrolyn"));
}

}  // namespace
