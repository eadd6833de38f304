#include "theme/hct.h"

#include <cmath>
#include <optional>

#include "theme/cam16.h"
#include "theme/color_math.h"

namespace {

// Brighter than white (J 100) for any chroma that sRGB can hold.
constexpr double kMaxJ = 150.0;

bool inGamut(const Vec3& linearRgb) {
  constexpr double kTolerance = 1e-4;
  for (double component : linearRgb) {
    if (component < -kTolerance || component > 100.0 + kTolerance) return false;
  }
  return true;
}

// The linear RGB of the CAM16 colour with this hue and chroma and luminance
// y, when it lies in sRGB. Y rises with J at a fixed hue and chroma, so
// bisection on J finds it.
std::optional<Vec3> linearRgbInGamut(double hue, double chroma, double y) {
  double low = 0.0;
  double high = kMaxJ;
  for (int i = 0; i < 64; ++i) {
    const double mid = (low + high) / 2.0;
    if (Cam16::toXyz(mid, chroma, hue)[1] < y) low = mid;
    else high = mid;
  }
  const Vec3 xyz = Cam16::toXyz(high, chroma, hue);
  if (std::abs(xyz[1] - y) > 1e-6) return std::nullopt;
  const Vec3 linearRgb = linearRgbFromXyz(xyz);
  if (!inGamut(linearRgb)) return std::nullopt;
  return linearRgb;
}

}  // namespace

Hct Hct::fromArgb(QRgb argb) {
  const Vec3 xyz = xyzFromArgb(argb);
  const Cam16 cam = Cam16::fromXyz(xyz);
  return {cam.hue, cam.chroma, lstarFromY(xyz[1])};
}

QRgb Hct::toArgb() const {
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) return argbFromLstar(tone);
  const double h = sanitizeDegrees(hue);
  const double y = yFromLstar(tone);
  if (const auto exact = linearRgbInGamut(h, chroma, y)) return argbFromLinearRgb(*exact);

  // Too colourful for sRGB at this tone: the grey of the tone fits, so
  // bisect the chroma between it and the request for the gamut's edge.
  double low = 0.0;
  double high = chroma;
  Vec3 edge = linearRgbInGamut(h, 0.0, y).value_or(Vec3{y, y, y});
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2.0;
    if (const auto inside = linearRgbInGamut(h, mid, y)) {
      low = mid;
      edge = *inside;
    } else {
      high = mid;
    }
  }
  return argbFromLinearRgb(edge);
}
