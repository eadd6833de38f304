#pragma once

#include <QColor>
#include <QString>

#include "core/observable.h"
#include "theme/color_scheme.h"

class ColorSchemeSource;

// One look of the screens, built on a colour scheme.
struct ThemeData {
  ColorScheme colorScheme;
  QColor windowBackground;
  QString fontFamily;
  // Cards lie flat in the low surface container colour.
  qreal cardRadius = 0;
  qreal cardElevation = 0;
  QColor cardColor;
  // Filled and outlined buttons are pills (radius half their height).
  qreal outlinedButtonMinHeight = 0;
  qreal outlinedButtonHorizontalPadding = 0;
  int outlinedButtonLabelWeight = 0;
};

// The light and the dark look of all screens, and the one of them that the
// desktop's colour-scheme preference asks for (light unless it asks for
// dark). QML binds to the properties; colour bindings animate over
// `switchDuration` milliseconds when the preference changes.
class FerrolynTheme : public Observable {
  Q_OBJECT
  Q_PROPERTY(bool dark READ isDark NOTIFY changed)
  Q_PROPERTY(ColorScheme colors READ colors NOTIFY changed)
  Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY changed)
  Q_PROPERTY(QColor cardColor READ cardColor NOTIFY changed)
  Q_PROPERTY(QString fontFamily READ fontFamily NOTIFY changed)
  Q_PROPERTY(qreal cardRadius READ cardRadius NOTIFY changed)
  Q_PROPERTY(qreal cardElevation READ cardElevation NOTIFY changed)
  Q_PROPERTY(qreal outlinedButtonMinHeight READ outlinedButtonMinHeight NOTIFY changed)
  Q_PROPERTY(qreal outlinedButtonHorizontalPadding READ outlinedButtonHorizontalPadding NOTIFY changed)
  Q_PROPERTY(int outlinedButtonLabelWeight READ outlinedButtonLabelWeight NOTIFY changed)
  Q_PROPERTY(int switchDuration READ switchDuration CONSTANT)

 public:
  static constexpr QRgb kLightSeed = 0xFF2F7DFF;
  static constexpr QRgb kDarkSeed = 0xFF5EA1FF;
  static constexpr QLatin1String kFontFamily{"SF Pro Display"};

  static ThemeData light();
  static ThemeData dark();
  static ThemeData _base(const ColorScheme& colorScheme);

  explicit FerrolynTheme(ColorSchemeSource* source, QObject* parent = nullptr);

  bool isDark() const { return isDark_; }
  const ThemeData& current() const { return isDark_ ? dark_ : light_; }

  ColorScheme colors() const { return current().colorScheme; }
  QColor windowBackground() const { return current().windowBackground; }
  QColor cardColor() const { return current().cardColor; }
  QString fontFamily() const { return current().fontFamily; }
  qreal cardRadius() const { return current().cardRadius; }
  qreal cardElevation() const { return current().cardElevation; }
  qreal outlinedButtonMinHeight() const { return current().outlinedButtonMinHeight; }
  qreal outlinedButtonHorizontalPadding() const { return current().outlinedButtonHorizontalPadding; }
  int outlinedButtonLabelWeight() const { return current().outlinedButtonLabelWeight; }
  int switchDuration() const { return 200; }

 private:
  void _followPreference();

  ColorSchemeSource* source_;
  ThemeData light_;
  ThemeData dark_;
  bool isDark_ = false;
};
