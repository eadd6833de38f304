/*
 * Builds the light and the dark look once, at construction, and then only switches a flag between
 * them when the desktop's preference changes. The getters read through that flag, so listeners
 * must be notified after it is set.
 */
#include "theme/ferrolyn_theme.h"

#include <QFontDatabase>

#include "theme/color_scheme_source.h"
#include "theme/dynamic_scheme.h"

namespace {

// Qt would fall back by itself, but naming the family that is really used
// keeps what the screens report true.
QString availableFontFamily() {
  // The font database needs a running QGuiApplication, so themes can be built only after it
  // exists.
  if (QFontDatabase::hasFamily(FerrolynTheme::kFontFamily)) return FerrolynTheme::kFontFamily;
  return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

}  // namespace

ThemeData FerrolynTheme::light() { return _base(tonalSpotScheme(kLightSeed, false)); }

ThemeData FerrolynTheme::dark() { return _base(tonalSpotScheme(kDarkSeed, true)); }

ThemeData FerrolynTheme::_base(const ColorScheme& colorScheme) {
  ThemeData data;
  data.colorScheme = colorScheme;
  data.windowBackground = colorScheme.surface;
  data.fontFamily = availableFontFamily();
  data.cardRadius = 28;
  data.cardElevation = 0;
  // An invalid container colour falls back to the plain surface.
  data.cardColor = colorScheme.surfaceContainerLow.isValid() ? colorScheme.surfaceContainerLow : colorScheme.surface;
  data.outlinedButtonMinHeight = 48;
  data.outlinedButtonHorizontalPadding = 18;
  data.outlinedButtonLabelWeight = 800;
  return data;
}

FerrolynTheme::FerrolynTheme(ColorSchemeSource* source, QObject* parent)
    : Observable(parent), source_(source), light_(light()), dark_(dark()) {
  // The source is used at once and kept as a bare pointer: it must not be null and must outlive
  // the theme's use of it.
  isDark_ = source_->preference() == ColorSchemePreference::Dark;
  connect(source_, &ColorSchemeSource::preferenceChanged, this, &FerrolynTheme::_followPreference);
}

void FerrolynTheme::_followPreference() {
  const bool dark = source_->preference() == ColorSchemePreference::Dark;
  // The source may signal without a change that matters here: going from no preference to light
  // keeps the light look, so nobody is notified.
  if (dark == isDark_) return;
  isDark_ = dark;
  notifyListeners();
}
