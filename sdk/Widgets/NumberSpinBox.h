#pragma once
// A spin box for real numbers as people type them: "3e-2", "-0.75", "1.5E+3" arrive whole, and the box shows
// the value with as many significant digits as it has (up to a limit), so 2.5e-7 is not shown as 0.000000.
// Text that is no number in range is refused when the edit ends: the box keeps its value and says why
// (its tool tip, the main window's status bar). The value keeps full double precision.
// Counts have their own box beside it (IntegerSpinBox); both read and refuse the same way (TypedSpinBox).
#include <QDoubleSpinBox>

#include "Widgets/TypedSpinBox.h"

namespace Tessarin {

class NumberSpinBox : public TypedSpinBox<QDoubleSpinBox> {
public:
  explicit NumberSpinBox(QWidget* parent = nullptr);

  /// Digits shown at most (the value is kept whole); 15 by default.
  void setSignificantDigits(int digits);
  int significantDigits() const { return m_digits; }
  /// Widens the box so `widest` (the longest text its values give) shows whole: the box sizes itself for the
  /// texts of its range's ends, "-1e+09" for a range of a billion.
  void fitText(QString const& widest);

  QString textFromValue(double value) const override;

  /// The number a whole text gives (C locale, exponent allowed), or false.
  static bool parse(QString const& text, double& value);
  /// The shortest text that reads back as `value`, with at most `digits` significant digits.
  static QString format(double value, int digits);

private:
  int m_digits = 15;
};

}  // namespace Tessarin
