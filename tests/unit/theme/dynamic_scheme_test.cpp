#include <gtest/gtest.h>

#include <QMetaProperty>

#include <string>

#include "theme/dynamic_scheme.h"
#include "theme/hct.h"

namespace {

std::string hex(QRgb argb) {
  return QStringLiteral("%1").arg(argb & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper().toStdString();
}

// Reference values worked out step by step from the algorithm (CAM16 under
// the standard viewing conditions, L* tone, bisection for J at the tone's Y
// and, when sRGB cannot hold the chroma, for the largest chroma it can):
//
// Light seed 2F7DFF: hue 267.8658, chroma 68.8664.
// - p40: Y(L* 40) = 11.2510; J 30.4765 at C 36 gives linear RGB (6.1103,
//   11.0394, 28.4839), inside sRGB -> 465D91.
// - p10: Y 1.1260; at C 36 red would be -0.2061, so C falls to 32.2945
//   (J 8.6283, linear (0.0000, 0.9956, 5.7339)) -> 001944.
// - p90: Y 76.3034; at C 36 blue would be 130.28; the edge is C 19.4398
//   (linear (69.2339, 76.0126, 100.0)) -> D9E2FF.
// - n98: Y 94.9163; C 6 needs blue 100.71, so C 5.4810 -> FAF8FF.
// - n96: Y 90.0078; C 6 fits (linear (90.0421, 89.4319, 95.6117)) -> F3F3FA.
// Dark seed 5EA1FF: hue 261.0254, chroma 56.2870.
// - p80: Y 56.6813; C 36 needs blue 100.17, edge at C 35.9017 -> A7C8FF.
// - p20: Y 2.9891; J 14.6383, linear (0.1422, 2.9875, 11.3866) -> 05305F.
// - n6: Y 0.6642; linear (0.5618, 0.6696, 0.9128) -> 111318.
// - n10: Y 1.1260; linear (0.9872, 1.1326, 1.4692) -> 191C20.
// - nv80: Y 56.6813; C 8, linear (55.007, 56.573, 62.6844) -> C4C6CF.
// Error palette, hue 25, chroma 84:
// - e40: J 32.6631, linear (48.991, 1.061, 1.0622) -> BA1A1A.
// - e90: C 84 needs red 231.8; edge at C 13.1632 -> FFDAD6.

TEST(TonalSpotPalettes, FollowTheSeedHueWithFixedChromas) {
  const TonalSpotPalettes palettes = TonalSpotPalettes::fromSeed(0xFF2F7DFF);
  const double seedHue = 267.8658;
  EXPECT_NEAR(palettes.primary.hue(), seedHue, 1e-3);
  EXPECT_NEAR(palettes.tertiary.hue(), seedHue + 60.0, 1e-3);
  EXPECT_NEAR(palettes.error.hue(), 25.0, 1e-9);
  EXPECT_EQ(palettes.primary.chroma(), 36.0);
  EXPECT_EQ(palettes.secondary.chroma(), 16.0);
  EXPECT_EQ(palettes.tertiary.chroma(), 24.0);
  EXPECT_EQ(palettes.neutral.chroma(), 6.0);
  EXPECT_EQ(palettes.neutralVariant.chroma(), 8.0);
  EXPECT_EQ(palettes.error.chroma(), 84.0);

  const struct {
    const TonalPalette* palette;
    double tone;
    const char* colour;
  } tones[] = {
      {&palettes.primary, 0, "000000"},    {&palettes.primary, 10, "001944"}, {&palettes.primary, 40, "465D91"},
      {&palettes.primary, 90, "D9E2FF"},   {&palettes.primary, 100, "FFFFFF"}, {&palettes.neutral, 96, "F3F3FA"},
      {&palettes.neutral, 98, "FAF8FF"},   {&palettes.error, 40, "BA1A1A"},  {&palettes.error, 90, "FFDAD6"},
  };
  for (const auto& t : tones) {
    EXPECT_EQ(hex(t.palette->tone(t.tone)), t.colour) << "tone " << t.tone;
  }
}

struct RoleCase {
  const char* role;
  const char* colour;
};

void expectRoles(const ColorScheme& scheme, std::initializer_list<RoleCase> cases) {
  for (const RoleCase& c : cases) {
    const QMetaProperty property =
        ColorScheme::staticMetaObject.property(ColorScheme::staticMetaObject.indexOfProperty(c.role));
    ASSERT_TRUE(property.isValid()) << c.role;
    EXPECT_EQ(hex(property.readOnGadget(&scheme).value<QColor>().rgb()), c.colour) << c.role;
  }
}

TEST(TonalSpotScheme, LightRolesTakeTheLightTones) {
  expectRoles(tonalSpotScheme(0xFF2F7DFF, false), {
                                                      {"primary", "465D91"},             // p40
                                                      {"onPrimary", "FFFFFF"},           // p100
                                                      {"primaryContainer", "D9E2FF"},    // p90
                                                      {"onPrimaryContainer", "001944"},  // p10
                                                      {"inversePrimary", "AFC6FF"},      // p80
                                                      {"secondary", "575E71"},           // s40
                                                      {"tertiary", "725573"},            // t40
                                                      {"error", "BA1A1A"},               // e40
                                                      {"errorContainer", "FFDAD6"},      // e90
                                                      {"onErrorContainer", "410002"},    // e10
                                                      {"surface", "FAF8FF"},             // n98
                                                      {"onSurface", "1A1B20"},           // n10
                                                      {"surfaceContainerLowest", "FFFFFF"},
                                                      {"surfaceContainerLow", "F3F3FA"},      // n96
                                                      {"surfaceContainer", "EEEDF4"},         // n94
                                                      {"surfaceContainerHigh", "E8E7EF"},     // n92
                                                      {"surfaceContainerHighest", "E2E2E9"},  // n90
                                                      {"onSurfaceVariant", "44464F"},         // nv30
                                                      {"outline", "757780"},                  // nv50
                                                      {"outlineVariant", "C5C6D0"},           // nv80
                                                      {"inverseSurface", "2F3036"},           // n20
                                                  });
}

TEST(TonalSpotScheme, DarkRolesTakeTheDarkTones) {
  expectRoles(tonalSpotScheme(0xFF5EA1FF, true), {
                                                     {"primary", "A7C8FF"},             // p80
                                                     {"onPrimary", "05305F"},           // p20
                                                     {"primaryContainer", "244777"},    // p30
                                                     {"onPrimaryContainer", "D5E3FF"},  // p90
                                                     {"inversePrimary", "3E5F90"},      // p40
                                                     {"error", "FFB4AB"},               // e80
                                                     {"errorContainer", "93000A"},      // e30
                                                     {"surface", "111318"},             // n6
                                                     {"onSurface", "E1E2E9"},           // n90
                                                     {"surfaceContainerLowest", "0C0E13"},   // n4
                                                     {"surfaceContainerLow", "191C20"},      // n10
                                                     {"surfaceContainer", "1D2024"},         // n12
                                                     {"surfaceContainerHigh", "282A2F"},     // n17
                                                     {"surfaceContainerHighest", "33353A"},  // n22
                                                     {"onSurfaceVariant", "C4C6CF"},         // nv80
                                                     {"outline", "8E9199"},                  // nv60
                                                     {"outlineVariant", "43474E"},           // nv30
                                                     {"inverseSurface", "E1E2E9"},           // n90
                                                 });
}

TEST(TonalSpotScheme, AssignsEveryRole) {
  for (bool dark : {false, true}) {
    const ColorScheme scheme = tonalSpotScheme(dark ? 0xFF5EA1FF : 0xFF2F7DFF, dark);
    const QMetaObject& meta = ColorScheme::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QColor colour = meta.property(i).readOnGadget(&scheme).value<QColor>();
      EXPECT_TRUE(colour.isValid()) << meta.property(i).name() << (dark ? " dark" : " light");
      EXPECT_EQ(colour.alpha(), 255) << meta.property(i).name();
    }
  }
}

}  // namespace
