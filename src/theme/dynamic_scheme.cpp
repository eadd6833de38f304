/*
 * Turns one seed colour into a full colour scheme. The seed is reduced to its hue, from which six
 * palettes are made; a table then names, for each role, the palette and the tone to take in light
 * and in dark. One loop over that table fills the scheme, so changing a role's look means editing
 * a row, not the code.
 */
#include "theme/dynamic_scheme.h"

#include "theme/color_math.h"
#include "theme/hct.h"

namespace {

using Palette = TonalPalette TonalSpotPalettes::*;

// Both pointers are pointers to members: they name a field, not an object, so one constant table
// serves every scheme and every set of palettes.
struct RoleTone {
  QColor ColorScheme::*role;
  Palette palette;
  double lightTone;
  double darkTone;
};

// Row order has no effect, because each row writes its own role. A role and its "on" partner share
// a palette and sit far apart in tone, for instance primary 40 with onPrimary 100 in light and 80
// with 20 in dark; moving one tone alone changes the contrast of the text on it.
constexpr RoleTone kRoleTones[] = {
    {&ColorScheme::primary, &TonalSpotPalettes::primary, 40, 80},
    {&ColorScheme::onPrimary, &TonalSpotPalettes::primary, 100, 20},
    {&ColorScheme::primaryContainer, &TonalSpotPalettes::primary, 90, 30},
    {&ColorScheme::onPrimaryContainer, &TonalSpotPalettes::primary, 10, 90},
    {&ColorScheme::inversePrimary, &TonalSpotPalettes::primary, 80, 40},
    {&ColorScheme::surfaceTint, &TonalSpotPalettes::primary, 40, 80},

    {&ColorScheme::secondary, &TonalSpotPalettes::secondary, 40, 80},
    {&ColorScheme::onSecondary, &TonalSpotPalettes::secondary, 100, 20},
    {&ColorScheme::secondaryContainer, &TonalSpotPalettes::secondary, 90, 30},
    {&ColorScheme::onSecondaryContainer, &TonalSpotPalettes::secondary, 10, 90},

    {&ColorScheme::tertiary, &TonalSpotPalettes::tertiary, 40, 80},
    {&ColorScheme::onTertiary, &TonalSpotPalettes::tertiary, 100, 20},
    {&ColorScheme::tertiaryContainer, &TonalSpotPalettes::tertiary, 90, 30},
    {&ColorScheme::onTertiaryContainer, &TonalSpotPalettes::tertiary, 10, 90},

    {&ColorScheme::error, &TonalSpotPalettes::error, 40, 80},
    {&ColorScheme::onError, &TonalSpotPalettes::error, 100, 20},
    {&ColorScheme::errorContainer, &TonalSpotPalettes::error, 90, 30},
    {&ColorScheme::onErrorContainer, &TonalSpotPalettes::error, 10, 90},

    {&ColorScheme::surface, &TonalSpotPalettes::neutral, 98, 6},
    {&ColorScheme::onSurface, &TonalSpotPalettes::neutral, 10, 90},
    {&ColorScheme::surfaceDim, &TonalSpotPalettes::neutral, 87, 6},
    {&ColorScheme::surfaceBright, &TonalSpotPalettes::neutral, 98, 24},
    {&ColorScheme::surfaceContainerLowest, &TonalSpotPalettes::neutral, 100, 4},
    {&ColorScheme::surfaceContainerLow, &TonalSpotPalettes::neutral, 96, 10},
    {&ColorScheme::surfaceContainer, &TonalSpotPalettes::neutral, 94, 12},
    {&ColorScheme::surfaceContainerHigh, &TonalSpotPalettes::neutral, 92, 17},
    {&ColorScheme::surfaceContainerHighest, &TonalSpotPalettes::neutral, 90, 22},
    {&ColorScheme::inverseSurface, &TonalSpotPalettes::neutral, 20, 90},
    {&ColorScheme::onInverseSurface, &TonalSpotPalettes::neutral, 95, 20},
    {&ColorScheme::shadow, &TonalSpotPalettes::neutral, 0, 0},
    {&ColorScheme::scrim, &TonalSpotPalettes::neutral, 0, 0},

    {&ColorScheme::surfaceVariant, &TonalSpotPalettes::neutralVariant, 90, 30},
    {&ColorScheme::onSurfaceVariant, &TonalSpotPalettes::neutralVariant, 30, 80},
    {&ColorScheme::outline, &TonalSpotPalettes::neutralVariant, 50, 60},
    {&ColorScheme::outlineVariant, &TonalSpotPalettes::neutralVariant, 80, 30},
};

}  // namespace

TonalSpotPalettes TonalSpotPalettes::fromSeed(QRgb seed) {
  // The seed's own chroma and tone are dropped, so a pale and a vivid seed of equal hue give the
  // same palettes.
  const double hue = Hct::fromArgb(seed).hue;
  // The values are matched by position and must follow the order in which the struct declares its
  // palettes. The tertiary hue is wrapped because the turn can pass 360: hue 330 becomes 390 and
  // then 30.
  return {
      TonalPalette(hue, 36.0),
      TonalPalette(hue, 16.0),
      TonalPalette(sanitizeDegrees(hue + 60.0), 24.0),
      TonalPalette(hue, 6.0),
      TonalPalette(hue, 8.0),
      TonalPalette(25.0, 84.0),
  };
}

ColorScheme tonalSpotScheme(QRgb seed, bool isDark) {
  const TonalSpotPalettes palettes = TonalSpotPalettes::fromSeed(seed);
  ColorScheme scheme;
  for (const RoleTone& entry : kRoleTones) {
    // Member access binds tighter than the .* operator, so this reads as
    // palettes.*(entry.palette); the same holds for entry.role below.
    const TonalPalette& palette = palettes.*entry.palette;
    scheme.*entry.role = QColor::fromRgb(palette.tone(isDark ? entry.darkTone : entry.lightTone));
  }
  return scheme;
}
