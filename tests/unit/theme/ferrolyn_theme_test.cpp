/*
 * Checks how the theme turns a light or dark preference into colours, sizes and fonts, and how a
 * switch reaches C++ listeners and QML bindings. The fixed source takes the place of the desktop:
 * setting a preference on it makes the theme change and notify at once, without an event loop.
 * Expected colours come from the scheme function for the two seeds, backed by two surface colours
 * written out by hand.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>

#include "support/fixed_color_scheme_source.h"
#include "theme/dynamic_scheme.h"
#include "theme/ferrolyn_theme.h"

namespace {

const QColor kLightSurface(0xFA, 0xF8, 0xFF);  // n98 of seed 2F7DFF
const QColor kDarkSurface(0x11, 0x13, 0x18);   // n6 of seed 5EA1FF

TEST(FerrolynTheme, LightAndDarkComeFromTheirSeeds) {
  EXPECT_EQ(FerrolynTheme::light().colorScheme, tonalSpotScheme(0xFF2F7DFF, false));
  EXPECT_EQ(FerrolynTheme::dark().colorScheme, tonalSpotScheme(0xFF5EA1FF, true));
  EXPECT_EQ(FerrolynTheme::light().windowBackground, kLightSurface);
  EXPECT_EQ(FerrolynTheme::dark().windowBackground, kDarkSurface);
}

TEST(FerrolynTheme, BaseSetsCardsButtonsAndFont) {
  const ColorScheme scheme = tonalSpotScheme(0xFF2F7DFF, false);
  // Calling the builder directly lets the test pass in a scheme of its own, including the
  // incomplete one below.
  const ThemeData theme = FerrolynTheme::_base(scheme);
  EXPECT_EQ(theme.windowBackground, scheme.surface);
  EXPECT_EQ(theme.cardColor, scheme.surfaceContainerLow);
  EXPECT_NE(theme.cardColor, scheme.surface);
  EXPECT_EQ(theme.cardRadius, 28);
  EXPECT_EQ(theme.cardElevation, 0);
  EXPECT_EQ(theme.outlinedButtonMinHeight, 48);
  EXPECT_EQ(theme.outlinedButtonHorizontalPadding, 18);
  EXPECT_EQ(theme.outlinedButtonLabelWeight, 800);
  // Which font is right depends on the machine: the preferred family if it is installed, otherwise
  // the system's general font.
  if (QFontDatabase::hasFamily(QStringLiteral("SF Pro Display"))) {
    EXPECT_EQ(theme.fontFamily, QStringLiteral("SF Pro Display"));
  } else {
    EXPECT_EQ(theme.fontFamily, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  }

  ColorScheme withoutContainers = scheme;
  // A default QColor is invalid, which stands for a scheme without this role; the card then has to
  // take the plain surface colour.
  withoutContainers.surfaceContainerLow = QColor();
  EXPECT_EQ(FerrolynTheme::_base(withoutContainers).cardColor, scheme.surface);
}

TEST(FerrolynTheme, FollowsThePreferenceWhileRunning) {
  // The theme gets a plain pointer to the source, so the source is declared first and outlives it.
  FixedColorSchemeSource source;
  FerrolynTheme theme(&source);
  int notifications = 0;
  QObject::connect(&theme, &FerrolynTheme::changed, [&] { ++notifications; });
  EXPECT_FALSE(theme.isDark());  // no preference: light
  EXPECT_EQ(theme.windowBackground(), kLightSurface);

  // The notification numbers are running totals. Going from Dark to NoPreference counts as a
  // switch, because no preference means light.
  const struct {
    ColorSchemePreference preference;
    bool dark;
    int notifications;
  } steps[] = {
      {ColorSchemePreference::Dark, true, 1},
      {ColorSchemePreference::Dark, true, 1},  // no change, no notification
      {ColorSchemePreference::Light, false, 2},
      {ColorSchemePreference::Dark, true, 3},
      {ColorSchemePreference::NoPreference, false, 4},
  };
  for (const auto& step : steps) {
    source.set(step.preference);
    EXPECT_EQ(theme.isDark(), step.dark);
    EXPECT_EQ(notifications, step.notifications);
    EXPECT_EQ(theme.windowBackground(), step.dark ? kDarkSurface : kLightSurface);
    EXPECT_EQ(theme.colors().surface, step.dark ? kDarkSurface : kLightSurface);
    EXPECT_EQ(theme.cardColor(), (step.dark ? FerrolynTheme::dark() : FerrolynTheme::light()).cardColor);
  }
}

TEST(FerrolynTheme, StartsDarkWhenTheDesktopAlreadyPrefersDark) {
  FixedColorSchemeSource source;
  // Set before the theme exists, so no change signal can reach it; the theme has to read the
  // current preference while it is being constructed.
  source.set(ColorSchemePreference::Dark);
  FerrolynTheme theme(&source);
  EXPECT_TRUE(theme.isDark());
  EXPECT_EQ(theme.windowBackground(), kDarkSurface);
}

TEST(FerrolynTheme, QmlBindingsFollowASwitch) {
  FixedColorSchemeSource source;
  FerrolynTheme theme(&source);
  // Declared after the theme, so the engine and its context are gone before the object they refer
  // to.
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("theme"), &theme);
  // A script error is recorded as a failure but does not stop the test; the caller then compares
  // against an invalid value.
  const auto evaluate = [&](const char* script) {
    QQmlExpression expression(engine.rootContext(), nullptr, QString::fromUtf8(script));
    const QVariant value = expression.evaluate();
    EXPECT_FALSE(expression.hasError()) << script << ": " << expression.error().toString().toStdString();
    return value;
  };

  const ThemeData light = FerrolynTheme::light();
  EXPECT_FALSE(evaluate("theme.dark").toBool());
  EXPECT_EQ(evaluate("theme.windowBackground").value<QColor>(), light.windowBackground);
  EXPECT_EQ(evaluate("theme.colors.primaryContainer").value<QColor>(), light.colorScheme.primaryContainer);
  EXPECT_EQ(evaluate("theme.colors.onSurfaceVariant").value<QColor>(), light.colorScheme.onSurfaceVariant);
  EXPECT_EQ(evaluate("theme.cardRadius").toDouble(), 28);
  EXPECT_EQ(evaluate("theme.outlinedButtonLabelWeight").toInt(), 800);
  EXPECT_EQ(evaluate("theme.switchDuration").toInt(), 200);
  EXPECT_EQ(evaluate("theme.fontFamily").toString(), light.fontFamily);

  // A binding on a role of the scheme is told when the scheme switches.
  QQmlExpression binding(engine.rootContext(), nullptr, QStringLiteral("theme.colors.errorContainer"));
  // Has to be on before evaluate(), which is when the expression records the properties it depends
  // on. Without that first evaluation, valueChanged would never fire.
  binding.setNotifyOnValueChanged(true);
  EXPECT_EQ(binding.evaluate().value<QColor>(), light.colorScheme.errorContainer);
  int reevaluations = 0;
  QObject::connect(&binding, &QQmlExpression::valueChanged, [&] { ++reevaluations; });
  source.set(ColorSchemePreference::Dark);
  // The signal only says that the value is out of date; the new colour is fetched by evaluating
  // again.
  EXPECT_EQ(reevaluations, 1);
  EXPECT_EQ(binding.evaluate().value<QColor>(), FerrolynTheme::dark().colorScheme.errorContainer);
}

}  // namespace
