/*
 * Converts colours between 8-bit sRGB, linear RGB, XYZ and L*. One matrix carries linear RGB to
 * XYZ, and its computed inverse carries it back, so both directions rest on the same numbers. The
 * functions keep no state apart from that inverse, which is built on first use.
 */
#include "theme/color_math.h"

#include <algorithm>
#include <cmath>

namespace {

// sRGB primaries with the D65 white point.
constexpr Matrix3 kSrgbToXyz{{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};

// The cube-root and the straight part of the L* curve meet here: kKappa * kEpsilon is 8, so the
// switch happens at L* 8 in both directions.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

}  // namespace

Vec3 multiplyMatrix(const Matrix3& m, const Vec3& v) {
  Vec3 out{};
  for (int row = 0; row < 3; ++row) out[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
  return out;
}

// The indices wrap round modulo 3, which gives each cofactor its sign without a separate factor,
// and r and c are swapped to transpose. The matrix must have a non-zero determinant, since every
// entry is divided by it.
Matrix3 invertMatrix(const Matrix3& m) {
  // Adjugate over determinant.
  Matrix3 adj{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      adj[r][c] = m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1];
    }
  }
  const double det = m[0][0] * adj[0][0] + m[0][1] * adj[1][0] + m[0][2] * adj[2][0];
  for (auto& row : adj) {
    for (double& value : row) value /= det;
  }
  return adj;
}

double linearized(int component) {
  const double normalized = component / 255.0;
  const double linear =
      normalized <= 0.040449936 ? normalized / 12.92 : std::pow((normalized + 0.055) / 1.055, 2.4);
  return linear * 100.0;
}

int delinearized(double component) {
  const double normalized = component / 100.0;
  const double encoded =
      normalized <= 0.0031308 ? normalized * 12.92 : 1.055 * std::pow(normalized, 1.0 / 2.4) - 0.055;
  // Clamping comes after rounding, so linear values slightly below 0 or above 100 still land on 0
  // or 255.
  return std::clamp(static_cast<int>(std::lround(encoded * 255.0)), 0, 255);
}

Vec3 xyzFromArgb(QRgb argb) {
  return multiplyMatrix(kSrgbToXyz, {linearized(qRed(argb)), linearized(qGreen(argb)), linearized(qBlue(argb))});
}

Vec3 linearRgbFromXyz(const Vec3& xyz) {
  static const Matrix3 xyzToSrgb = invertMatrix(kSrgbToXyz);
  return multiplyMatrix(xyzToSrgb, xyz);
}

QRgb argbFromLinearRgb(const Vec3& linearRgb) {
  return qRgb(delinearized(linearRgb[0]), delinearized(linearRgb[1]), delinearized(linearRgb[2]));
}

double yFromLstar(double lstar) {
  const double ft = (lstar + 16.0) / 116.0;
  const double ft3 = ft * ft * ft;
  return 100.0 * (ft3 > kEpsilon ? ft3 : (116.0 * ft - 16.0) / kKappa);
}

double lstarFromY(double y) {
  const double normalized = y / 100.0;
  const double f = normalized > kEpsilon ? std::cbrt(normalized) : (kKappa * normalized + 16.0) / 116.0;
  return 116.0 * f - 16.0;
}

// A grey has equal channels, so Y alone fixes it: L* 50 gives Y of about 18.4 and channel value
// 119.
QRgb argbFromLstar(double lstar) {
  const int component = delinearized(yFromLstar(lstar));
  return qRgb(component, component, component);
}

double sanitizeDegrees(double degrees) {
  // fmod keeps the sign of its first argument, so -30 stays -30 here and becomes 330 below.
  const double wrapped = std::fmod(degrees, 360.0);
  return wrapped < 0 ? wrapped + 360.0 : wrapped;
}
