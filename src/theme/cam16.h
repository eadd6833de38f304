#pragma once

#include <QRgb>

#include "theme/color_math.h"

// CAM16 appearance model under the standard viewing conditions of Material
// colour: D65 white, adapting luminance of an L* 50 grey under 200 lux,
// L* 50 background, average surround, illuminant not discounted.
struct Cam16 {
  double hue = 0;     // degrees, 0 <= hue < 360
  double chroma = 0;
  double j = 0;       // lightness

  static Cam16 fromXyz(const Vec3& xyz);
  static Cam16 fromArgb(QRgb argb);

  // XYZ of the appearance (j, chroma, hue); may lie outside sRGB.
  static Vec3 toXyz(double j, double chroma, double hue);
};
