#pragma once

#include <QRgb>

#include <array>

// Conversions between 8-bit sRGB, linear RGB, CIE XYZ (D65) and L*.
// Linear RGB and XYZ are scaled so that white has Y = 100.
using Vec3 = std::array<double, 3>;
using Matrix3 = std::array<Vec3, 3>;

Vec3 multiplyMatrix(const Matrix3& m, const Vec3& v);
Matrix3 invertMatrix(const Matrix3& m);

// 0..255 to 0..100 and back (rounded, clamped to 0..255).
double linearized(int component);
int delinearized(double component);

Vec3 xyzFromArgb(QRgb argb);
Vec3 linearRgbFromXyz(const Vec3& xyz);
QRgb argbFromLinearRgb(const Vec3& linearRgb);

// Relative luminance Y (0..100) and CIE lightness L* (0..100).
double yFromLstar(double lstar);
double lstarFromY(double y);
QRgb argbFromLstar(double lstar);

double sanitizeDegrees(double degrees);
