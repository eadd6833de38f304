#pragma once

#include <QRgb>

// The colours of one hue and chroma at every tone from 0 (black) to 100
// (white).
class TonalPalette {
 public:
  TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}

  QRgb tone(double tone) const;
  double hue() const { return hue_; }
  double chroma() const { return chroma_; }

 private:
  double hue_;
  double chroma_;
};
