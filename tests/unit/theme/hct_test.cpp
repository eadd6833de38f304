#include <gtest/gtest.h>

#include <QString>

#include <cmath>
#include <string>
#include <vector>

#include "theme/hct.h"

namespace {

std::string hex(QRgb argb) {
  return QStringLiteral("%1").arg(argb & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper().toStdString();
}

double hueDistance(double a, double b) {
  const double d = std::fmod(std::abs(a - b), 360.0);
  return d > 180.0 ? 360.0 - d : d;
}

TEST(Hct, EverySrgbColourComesBackFromItsHueChromaAndTone) {
  // A grid through the whole cube (0, 17, ..., 255 per channel) plus the
  // two seeds: each colour lies in sRGB, so the solver must find it again.
  std::vector<QRgb> colours = {0xFF2F7DFF, 0xFF5EA1FF, 0xFF010101, 0xFFFEFEFE};
  for (int r = 0; r <= 255; r += 17) {
    for (int g = 0; g <= 255; g += 17) {
      for (int b = 0; b <= 255; b += 17) colours.push_back(qRgb(r, g, b));
    }
  }
  for (QRgb colour : colours) {
    const Hct hct = Hct::fromArgb(colour);
    EXPECT_EQ(hex(hct.toArgb()), hex(colour)) << "hue " << hct.hue << " chroma " << hct.chroma << " tone " << hct.tone;
  }
}

TEST(Hct, ReadsHueChromaAndToneOfKnownColours) {
  // 2F7DFF: linear RGB (2.8426, 20.5079, 100.0), XYZ (26.5572, 22.4916,
  // 97.5332); CAM16 under the standard conditions J 44.6296, h 267.8658,
  // C 68.8664; L* of Y 22.4916 is 54.5447.
  const struct {
    QRgb colour;
    double hue, chroma, tone;
  } cases[] = {
      {0xFF2F7DFF, 267.8658, 68.8664, 54.5447},
      {0xFF5EA1FF, 261.0254, 56.2870, 65.8182},
      {0xFF000000, 0.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    const Hct hct = Hct::fromArgb(c.colour);
    EXPECT_NEAR(hct.hue, c.hue, 1e-3) << hex(c.colour);
    EXPECT_NEAR(hct.chroma, c.chroma, 1e-3) << hex(c.colour);
    EXPECT_NEAR(hct.tone, c.tone, 1e-3) << hex(c.colour);
  }
  EXPECT_NEAR(Hct::fromArgb(0xFFFFFFFF).tone, 100.0, 1e-6);
  EXPECT_NEAR(Hct::fromArgb(0xFF808080).tone, 53.585, 1e-3);  // L* of sRGB 128
}

TEST(Hct, SolvedColoursKeepToneAndHueAndNeverExceedTheChroma) {
  for (int hue = 0; hue < 360; hue += 15) {
    for (double chroma : {4.0, 16.0, 36.0, 84.0, 150.0}) {
      for (double tone : {5.0, 20.0, 40.0, 50.0, 80.0, 95.0}) {
        const Hct result = Hct::fromArgb(Hct{double(hue), chroma, tone}.toArgb());
        const std::string where = "hue " + std::to_string(hue) + " chroma " + std::to_string(chroma) +
                                  " tone " + std::to_string(tone);
        // One step of 8-bit sRGB moves L* by less than 0.5.
        EXPECT_NEAR(result.tone, tone, 0.5) << where;
        EXPECT_LE(result.chroma, chroma + 1.5) << where;
        // Rounding to 8 bits moves the hue of dark colours by a few degrees.
        if (result.chroma > 10.0) {
          EXPECT_LT(hueDistance(result.hue, hue), 3.0) << where;
        }
      }
    }
  }
}

TEST(Hct, ToneZeroAndHundredAndZeroChromaGiveGreys) {
  EXPECT_EQ(Hct({267.0, 80.0, 0.0}).toArgb(), 0xFF000000u);
  EXPECT_EQ(Hct({267.0, 80.0, 100.0}).toArgb(), 0xFFFFFFFFu);
  // L* 50 is Y 18.4187, sRGB 119.
  EXPECT_EQ(Hct({120.0, 0.0, 50.0}).toArgb(), qRgb(119, 119, 119));
  // Hues outside 0..360 name the same hue.
  EXPECT_EQ(Hct({-92.0, 30.0, 60.0}).toArgb(), Hct({268.0, 30.0, 60.0}).toArgb());
}

}  // namespace
