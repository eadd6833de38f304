#pragma once

#include <QRgb>

// Hue and chroma of CAM16 with L* as tone: the colour space of Material
// colour, in which the tone alone decides contrast.
struct Hct {
  double hue = 0;
  double chroma = 0;
  double tone = 0;

  static Hct fromArgb(QRgb argb);

  // The sRGB colour of this hue and tone whose chroma comes nearest to the
  // requested one: where sRGB holds less at that hue and tone, the most it
  // holds.
  QRgb toArgb() const;
};
