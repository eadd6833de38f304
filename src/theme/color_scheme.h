/*
 * Holds one finished set of interface colours as plain public members and exposes each of them to
 * QML under the same name. The colours are filled in from outside; nothing here derives one from
 * another. Copies are independent, and two schemes can be compared as a whole.
 */
#pragma once

#include <QColor>
#include <QObject>

// The colour roles of a Material 3 scheme. A value type; QML reads its
// roles as properties (theme.colors.primary).
class ColorScheme {
  // A gadget has properties but no signals, so QML sees a new colour only when the object that
  // hands out the scheme announces a change and the scheme is read again.
  Q_GADGET
  Q_PROPERTY(QColor primary MEMBER primary)
  Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
  Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
  Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
  Q_PROPERTY(QColor inversePrimary MEMBER inversePrimary)
  Q_PROPERTY(QColor secondary MEMBER secondary)
  Q_PROPERTY(QColor onSecondary MEMBER onSecondary)
  Q_PROPERTY(QColor secondaryContainer MEMBER secondaryContainer)
  Q_PROPERTY(QColor onSecondaryContainer MEMBER onSecondaryContainer)
  Q_PROPERTY(QColor tertiary MEMBER tertiary)
  Q_PROPERTY(QColor onTertiary MEMBER onTertiary)
  Q_PROPERTY(QColor tertiaryContainer MEMBER tertiaryContainer)
  Q_PROPERTY(QColor onTertiaryContainer MEMBER onTertiaryContainer)
  Q_PROPERTY(QColor error MEMBER error)
  Q_PROPERTY(QColor onError MEMBER onError)
  Q_PROPERTY(QColor errorContainer MEMBER errorContainer)
  Q_PROPERTY(QColor onErrorContainer MEMBER onErrorContainer)
  Q_PROPERTY(QColor surface MEMBER surface)
  Q_PROPERTY(QColor onSurface MEMBER onSurface)
  Q_PROPERTY(QColor surfaceVariant MEMBER surfaceVariant)
  Q_PROPERTY(QColor onSurfaceVariant MEMBER onSurfaceVariant)
  Q_PROPERTY(QColor surfaceDim MEMBER surfaceDim)
  Q_PROPERTY(QColor surfaceBright MEMBER surfaceBright)
  Q_PROPERTY(QColor surfaceContainerLowest MEMBER surfaceContainerLowest)
  Q_PROPERTY(QColor surfaceContainerLow MEMBER surfaceContainerLow)
  Q_PROPERTY(QColor surfaceContainer MEMBER surfaceContainer)
  Q_PROPERTY(QColor surfaceContainerHigh MEMBER surfaceContainerHigh)
  Q_PROPERTY(QColor surfaceContainerHighest MEMBER surfaceContainerHighest)
  Q_PROPERTY(QColor surfaceTint MEMBER surfaceTint)
  Q_PROPERTY(QColor inverseSurface MEMBER inverseSurface)
  Q_PROPERTY(QColor onInverseSurface MEMBER onInverseSurface)
  Q_PROPERTY(QColor outline MEMBER outline)
  Q_PROPERTY(QColor outlineVariant MEMBER outlineVariant)
  Q_PROPERTY(QColor shadow MEMBER shadow)
  Q_PROPERTY(QColor scrim MEMBER scrim)

 public:
  // Each role starts as an invalid QColor. A new role needs a member, a property above and a row
  // in kRoleTones, or tonalSpotScheme leaves it invalid.
  QColor primary;
  QColor onPrimary;
  QColor primaryContainer;
  QColor onPrimaryContainer;
  QColor inversePrimary;
  QColor secondary;
  QColor onSecondary;
  QColor secondaryContainer;
  QColor onSecondaryContainer;
  QColor tertiary;
  QColor onTertiary;
  QColor tertiaryContainer;
  QColor onTertiaryContainer;
  QColor error;
  QColor onError;
  QColor errorContainer;
  QColor onErrorContainer;
  QColor surface;
  QColor onSurface;
  QColor surfaceVariant;
  QColor onSurfaceVariant;
  // In tonalSpotScheme the dim surface equals surface in the dark scheme, and the bright one
  // equals it in the light scheme.
  QColor surfaceDim;
  QColor surfaceBright;
  // From lowest to highest, tonalSpotScheme moves these five away from the extreme: 100 down to 90
  // in light, 4 up to 22 in dark.
  QColor surfaceContainerLowest;
  QColor surfaceContainerLow;
  QColor surfaceContainer;
  QColor surfaceContainerHigh;
  QColor surfaceContainerHighest;
  QColor surfaceTint;
  QColor inverseSurface;
  QColor onInverseSurface;
  QColor outline;
  QColor outlineVariant;
  QColor shadow;
  QColor scrim;

  // Compares every member, so a newly added role takes part without a change here.
  bool operator==(const ColorScheme&) const = default;
};
