/*
 * Solves each tone afresh on request; no colour is cached.
 */
#include "theme/tonal_palette.h"

#include "theme/hct.h"

QRgb TonalPalette::tone(double tone) const { return Hct{hue_, chroma_, tone}.toArgb(); }
