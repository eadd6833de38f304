/*
 * Runs the portal colour scheme source against a fake portal on a private session bus. Portal and
 * client use separate connections, so values and signals really travel over D-Bus and arrive only
 * while the event loop runs. That is why the tests wait with processEventsUntil before they check
 * a preference or the theme built on it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

#include "fake_settings_portal.h"
#include "private_session_bus.h"
#include "theme/ferrolyn_theme.h"
#include "theme/portal_color_scheme_source.h"

namespace {

// Runs the event loop until `done` holds; the deadline only keeps a broken
// build from hanging.
bool processEventsUntil(const std::function<bool()>& done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // Asked once more, so a condition met in the very last pass still counts.
  return done();
}

class PortalColorSchemeSourceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its bus.
  void SetUp() override { ASSERT_TRUE(bus_.isRunning()) << bus_.startError().toStdString(); }

  PrivateSessionBus bus_;
};

struct ReadCase {
  int portalVersion;
  // The portal's number: 1 prefers dark, 2 prefers light and 0 has no preference.
  uint colorScheme;
  ColorSchemePreference expected;
};

TEST_F(PortalColorSchemeSourceTest, ReadsTheSettingFromOldAndNewPortals) {
  const ReadCase cases[] = {
      {2, 1, ColorSchemePreference::Dark},
      {2, 2, ColorSchemePreference::Light},
      {1, 1, ColorSchemePreference::Dark},  // only "Read", value in a nested variant
      {1, 2, ColorSchemePreference::Light},
  };
  // Numbers the connection names, so no case picks up a connection that was opened for an earlier
  // one.
  int round = 0;
  for (const ReadCase& c : cases) {
    ++round;
    FakeSettingsPortal portal(bus_.connect(QStringLiteral("portal-%1").arg(round)), c.portalVersion, c.colorScheme);
    ASSERT_TRUE(portal.isRegistered());
    PortalColorSchemeSource source(bus_.connect(QStringLiteral("client-%1").arg(round)));
    int notifications = 0;
    // Connecting after construction is early enough, because the portal's answer is not handled
    // until the event loop runs.
    QObject::connect(&source, &ColorSchemeSource::preferenceChanged, [&] { ++notifications; });
    EXPECT_TRUE(processEventsUntil([&] { return notifications > 0; }))
        << "version " << c.portalVersion << " scheme " << c.colorScheme;
    EXPECT_EQ(source.preference(), c.expected) << "version " << c.portalVersion << " scheme " << c.colorScheme;
  }
}

TEST_F(PortalColorSchemeSourceTest, ThemeSwitchesWhenThePortalAnnouncesAChange) {
  FakeSettingsPortal portal(bus_.connect(QStringLiteral("portal")), 2, 2);
  ASSERT_TRUE(portal.isRegistered());
  PortalColorSchemeSource source(bus_.connect(QStringLiteral("client")));
  // The theme is light without any preference too, so the test waits for Light itself. The first
  // answer has then arrived before notifications are counted.
  ASSERT_TRUE(processEventsUntil([&] { return source.preference() == ColorSchemePreference::Light; }));
  FerrolynTheme theme(&source);
  int notifications = 0;
  QObject::connect(&theme, &FerrolynTheme::changed, [&] { ++notifications; });
  ASSERT_FALSE(theme.isDark());

  // Signals arrive in the order sent: other settings that say "dark" must
  // be ignored, the repeated "light" changes nothing, and only then does
  // the colour scheme turn dark.
  portal.announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 1);
  portal.announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 1);
  portal.changeColorScheme(2);
  portal.changeColorScheme(1);
  ASSERT_TRUE(processEventsUntil([&] { return theme.isDark(); }));
  // Exactly one: had either foreign setting or the repeated light value caused a switch, the count
  // would be higher.
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(theme.windowBackground(), FerrolynTheme::dark().colorScheme.surface);

  portal.changeColorScheme(0);  // no preference: light
  ASSERT_TRUE(processEventsUntil([&] { return !theme.isDark(); }));
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(theme.windowBackground(), FerrolynTheme::light().colorScheme.surface);
}

TEST_F(PortalColorSchemeSourceTest, WithoutABusThereIsNoPreference) {
  // No connection was ever opened under this name, so Qt hands back a disconnected one and the
  // source has to manage without answers.
  PortalColorSchemeSource source(QDBusConnection(QStringLiteral("not-connected")));
  EXPECT_EQ(source.preference(), ColorSchemePreference::NoPreference);
  FerrolynTheme theme(&source);
  EXPECT_FALSE(theme.isDark());
}

}  // namespace
