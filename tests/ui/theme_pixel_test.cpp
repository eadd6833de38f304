/*
 * Renders whole windows and compares single pixels with the surface colour of the theme. One set
 * of cases covers the login and sync screens in both schemes, and a separate test changes the
 * scheme while the window is open.
 */
#include <QImage>

#include <gtest/gtest.h>

#include "support/qt_printers.h"
#include "ui/screen_rig.h"

namespace {

// name becomes part of the test name, so it has to be unique and made of letters, digits or
// underscores.
struct PixelCase {
  bool signedIn;
  ColorSchemePreference preference;
  const char* name;
};

class ThemePixelTest : public ::testing::TestWithParam<PixelCase> {
 protected:
  ScreenRig rig;
};

// A corner of the window shows nothing but the window background, which must
// be the surface colour of the scheme in use.
TEST_P(ThemePixelTest, WindowBackgroundIsTheSchemeSurface) {
  const PixelCase& c = GetParam();
  // Set before the start, so the first frame is already drawn in this scheme.
  rig.colorSource.set(c.preference);
  // Without a user the rig ends up on the login screen.
  rig.start(c.signedIn ? rig.user : nullptr);
  const char* screen = c.signedIn ? "desktopSyncScreen" : "desktopLoginScreen";
  ASSERT_NE(rig.find(QString::fromLatin1(screen)), nullptr);
  const QColor surface = c.preference == ColorSchemePreference::Dark ? FerrolynTheme::dark().colorScheme.surface
                                                                     : FerrolynTheme::light().colorScheme.surface;

  const QImage image = rig.view->grabWindow();
  ASSERT_FALSE(image.isNull());
  // Four pixels in from the corner on both sides. rgb() reduces both colours to 8 bits per
  // channel.
  EXPECT_EQ(image.pixelColor(4, 4).rgb(), surface.rgb());
  EXPECT_EQ(image.pixelColor(image.width() - 5, image.height() - 5).rgb(), surface.rgb());
}

INSTANTIATE_TEST_SUITE_P(Screens, ThemePixelTest,
                         ::testing::Values(PixelCase{false, ColorSchemePreference::Light, "LoginLight"},
                                           PixelCase{false, ColorSchemePreference::Dark, "LoginDark"},
                                           PixelCase{true, ColorSchemePreference::Light, "SyncLight"},
                                           PixelCase{true, ColorSchemePreference::Dark, "SyncDark"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThemeSwitchTest, BackgroundFollowsTheDesktopWhileRunning) {
  ScreenRig rig;
  rig.start();
  const QColor light = FerrolynTheme::light().colorScheme.surface;
  const QColor dark = FerrolynTheme::dark().colorScheme.surface;
  // Confirms the light starting point; without it the change to dark would prove little.
  ASSERT_EQ(rig.view->grabWindow().pixelColor(4, 4).rgb(), light.rgb());

  rig.colorSource.set(ColorSchemePreference::Dark);
  // Each poll grabs a new frame, as the repaint follows the change with some delay.
  EXPECT_TRUE(ScreenRig::waitUntil([&] { return rig.view->grabWindow().pixelColor(4, 4).rgb() == dark.rgb(); }));
  rig.colorSource.set(ColorSchemePreference::Light);
  EXPECT_TRUE(ScreenRig::waitUntil([&] { return rig.view->grabWindow().pixelColor(4, 4).rgb() == light.rgb(); }));
}

}  // namespace
