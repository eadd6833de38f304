/*
 * Converts colours between XYZ and CAM16 hue, chroma and lightness under one fixed set of viewing
 * conditions, built on first use and shared by both directions. The forward path applies a matrix,
 * scales and compresses each channel, then combines the three responses into the result. The way
 * back undoes those steps in reverse order, so a changed constant or formula on one side needs its
 * counterpart on the other.
 */
#include "theme/cam16.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr Matrix3 kXyzToCam16Rgb{{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};

double degreesToRadians(double degrees) { return degrees * std::numbers::pi / 180.0; }

struct ViewingConditions {
  double n, aw, nbb, ncb, c, nc, fl, z;
  Vec3 rgbD;

  // Post-adaptation non-linear response compression, and its inverse.
  double adapted(double component) const {
    // A channel can be negative, and pow() of a negative base with a fractional exponent is NaN,
    // so the magnitude is compressed and the sign put back afterwards.
    const double p = std::pow(fl * std::abs(component) / 100.0, 0.42);
    return std::copysign(400.0 * p / (p + 27.13), component);
  }
  double unadapted(double response) const {
    // adapted() approaches 400 without limit on its input; for a magnitude beyond 400 the quotient
    // turns negative, and the clamp to zero keeps pow() from returning NaN.
    const double base = std::max(0.0, 27.13 * std::abs(response) / (400.0 - std::abs(response)));
    return std::copysign(100.0 / fl * std::pow(base, 1.0 / 0.42), response);
  }
  double chromaFactor() const { return std::pow(1.64 - std::pow(0.29, n), 0.73); }
  static double eccentricity(double hueDegrees) {
    return 0.25 * (std::cos(degreesToRadians(hueDegrees) + 2.0) + 3.8);
  }
};

ViewingConditions makeStandardConditions() {
  const Vec3 whitePoint{95.047, 100.0, 108.883};
  const double adaptingLuminance = 200.0 / std::numbers::pi * yFromLstar(50.0) / 100.0;
  const double backgroundY = yFromLstar(50.0);
  const double f = 1.0;  // average surround
  ViewingConditions v{};
  v.c = 0.69;
  v.nc = f;
  const Vec3 rgbW = multiplyMatrix(kXyzToCam16Rgb, whitePoint);
  const double d = std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
  // With d at 1 the gain scales each channel of the white point to exactly 100; with d at 0 the
  // gain is 1 and the channel stays as it is.
  for (int i = 0; i < 3; ++i) v.rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d;
  const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
  const double k4 = k * k * k * k;
  const double k4F = 1.0 - k4;
  v.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
  v.n = backgroundY / whitePoint[1];
  v.z = 1.48 + std::sqrt(v.n);
  v.nbb = 0.725 / std::pow(v.n, 0.2);
  v.ncb = v.nbb;
  Vec3 whiteResponse{};
  for (int i = 0; i < 3; ++i) whiteResponse[i] = v.adapted(v.rgbD[i] * rgbW[i]);
  // The same weighting as p2 times nbb in fromXyz(), so the white point itself gets a ratio of 1
  // and a j of 100.
  v.aw = (2.0 * whiteResponse[0] + whiteResponse[1] + 0.05 * whiteResponse[2]) * v.nbb;
  return v;
}

const ViewingConditions& standardConditions() {
  static const ViewingConditions conditions = makeStandardConditions();
  return conditions;
}

}  // namespace

Cam16 Cam16::fromXyz(const Vec3& xyz) {
  const ViewingConditions& v = standardConditions();
  const Vec3 rgb = multiplyMatrix(kXyzToCam16Rgb, xyz);
  Vec3 response{};
  for (int i = 0; i < 3; ++i) response[i] = v.adapted(v.rgbD[i] * rgb[i]);
  const auto [r, g, b] = response;

  const double a = (11.0 * r - 12.0 * g + b) / 11.0;  // red-green
  const double bb = (r + g - 2.0 * b) / 9.0;         // yellow-blue
  const double u = (20.0 * r + 20.0 * g + 21.0 * b) / 20.0;
  const double p2 = (40.0 * r + 20.0 * g + b) / 20.0;

  Cam16 cam;
  cam.hue = sanitizeDegrees(std::atan2(bb, a) * 180.0 / std::numbers::pi);
  const double achromatic = p2 * v.nbb;
  cam.j = 100.0 * std::pow(achromatic / v.aw, v.c * v.z);
  const double p1 = 50000.0 / 13.0 * ViewingConditions::eccentricity(cam.hue) * v.nc * v.ncb;
  // For black all responses are zero, and the added 0.305 keeps this from being 0 / 0.
  const double t = p1 * std::hypot(a, bb) / (u + 0.305);
  cam.chroma = std::pow(t, 0.9) * v.chromaFactor() * std::sqrt(cam.j / 100.0);
  return cam;
}

Cam16 Cam16::fromArgb(QRgb argb) { return fromXyz(xyzFromArgb(argb)); }

Vec3 Cam16::toXyz(double j, double chroma, double hue) {
  const ViewingConditions& v = standardConditions();
  // Black has no chroma to recover, and j is a divisor just below.
  if (j <= 0.0) return {0.0, 0.0, 0.0};
  const double alpha = chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / v.chromaFactor(), 1.0 / 0.9);
  const double hueRadians = degreesToRadians(hue);
  const double p1 = ViewingConditions::eccentricity(hue) * 50000.0 / 13.0 * v.nc * v.ncb;
  const double achromatic = v.aw * std::pow(j / 100.0, 1.0 / v.c / v.z);
  const double p2 = achromatic / v.nbb;
  const double hSin = std::sin(hueRadians);
  const double hCos = std::cos(hueRadians);
  // Solves the forward equation for t, with u rewritten in terms of p2, a and b, for the length of
  // the (a, b) vector along the hue. A grey has t = 0, so a and b vanish and the three responses
  // come out equal.
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos;
  const double b = gamma * hSin;
  const Vec3 response{
      (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
      (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
      (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0,
  };
  Vec3 rgb{};
  for (int i = 0; i < 3; ++i) rgb[i] = v.unadapted(response[i]) / v.rgbD[i];
  static const Matrix3 cam16RgbToXyz = invertMatrix(kXyzToCam16Rgb);
  return multiplyMatrix(cam16RgbToXyz, rgb);
}
