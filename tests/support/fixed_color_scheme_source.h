/*
 * Keeps a preference in memory and emits preferenceChanged() on each set(), after storing it and
 * even when the value is the same, so listeners read the new one.
 */
#pragma once

#include "theme/color_scheme_source.h"

// A desktop colour-scheme preference the test sets.
class FixedColorSchemeSource : public ColorSchemeSource {
 public:
  explicit FixedColorSchemeSource(ColorSchemePreference preference = ColorSchemePreference::NoPreference)
      : preference_(preference) {}
  ColorSchemePreference preference() const override { return preference_; }
  void set(ColorSchemePreference preference) {
    preference_ = preference;
    Q_EMIT preferenceChanged();
  }

 private:
  ColorSchemePreference preference_;
};
