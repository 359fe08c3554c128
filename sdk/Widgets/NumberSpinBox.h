#pragma once
// A spin box for real numbers as people type them: "3e-2", "-0.75", "1.5E+3" arrive whole, and the box shows
// the value with as many significant digits as it has (up to a limit), so 2.5e-7 is not shown as 0.000000.
// Text that is no number in range is refused when the edit ends: the box keeps its value and says why
// (its tool tip, the main window's status bar). The value keeps full double precision.
#include <QDoubleSpinBox>

#include <string>

#include "Core/Signal.h"

namespace Tessarin {

class NumberSpinBox : public QDoubleSpinBox {
public:
  explicit NumberSpinBox(QWidget* parent = nullptr);

  /// Digits shown at most (the value is kept whole); 15 by default.
  void setSignificantDigits(int digits);
  int significantDigits() const { return m_digits; }
  /// Why the last edit was not taken; empty once one was.
  std::string const& refusal() const { return m_refusal; }
  /// Told the reason of each refused edit.
  Signal<std::string> refused;

  QValidator::State validate(QString& text, int& pos) const override;
  double valueFromText(QString const& text) const override;
  QString textFromValue(double value) const override;
  void fixup(QString& input) const override;

  /// The number a whole text gives (C locale, exponent allowed), or false.
  static bool parse(QString const& text, double& value);
  /// The shortest text that reads back as `value`, with at most `digits` significant digits.
  static QString format(double value, int digits);

private:
  /// The number's part of the edit's text (without prefix and suffix).
  QString typed(QString const& text) const;
  int m_digits = 15;
  mutable std::string m_refusal;
  mutable bool m_reportPending = false;
  mutable bool m_refusedThisEdit = false;
  void report() const;
};

}  // namespace Tessarin
