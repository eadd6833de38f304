#pragma once

#include <QRgb>

#include "theme/color_scheme.h"
#include "theme/tonal_palette.h"

// The six tonal palettes of the Material 3 tonal-spot variant for a seed:
// the seed's hue at chroma 36 (primary), 16 (secondary), 6 (neutral) and
// 8 (neutral variant), the hue turned by 60 degrees at chroma 24
// (tertiary), and the fixed error palette (hue 25, chroma 84).
struct TonalSpotPalettes {
  TonalPalette primary;
  TonalPalette secondary;
  TonalPalette tertiary;
  TonalPalette neutral;
  TonalPalette neutralVariant;
  TonalPalette error;

  static TonalSpotPalettes fromSeed(QRgb seed);
};

// The light or dark tonal-spot scheme of a seed colour: each role is one
// tone of one palette.
ColorScheme tonalSpotScheme(QRgb seed, bool isDark);
