#include "Widgets/NumberSpinBox.h"

#include <QFontMetrics>
#include <QLineEdit>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Core/String.h"

namespace Tessarin {

NumberSpinBox::NumberSpinBox(QWidget* parent) : TypedSpinBox(parent) {
  // The box rounds every value to its decimals: with the most it allows, a double keeps all its digits.
  setDecimals(DBL_MAX_10_EXP + DBL_DIG);
}

void NumberSpinBox::setSignificantDigits(int digits) {
  m_digits = std::clamp(digits, 1, 17);
  // Shows the current value with the new digits.
  setValue(value());
  lineEdit()->setText(textFromValue(value()));
}

bool NumberSpinBox::parse(QString const& text, double& value) {
  std::string const s = text.trimmed().toStdString();
  if (s.empty()) return false;
  char const* begin = s.c_str();
  // from_chars takes no leading "+".
  if (*begin == '+' && (begin[1] == '+' || begin[1] == '-')) return false;
  if (*begin == '+') ++begin;
  double v = 0;
  auto [end, ec] = std::from_chars(begin, s.c_str() + s.size(), v);
  if (ec != std::errc() || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  value = v;
  return true;
}

QString NumberSpinBox::format(double value, int digits) {
  std::string text = String::formatNumber(value);
  int significant = 0;
  bool leading = true;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') leading = false;
    if (!leading) ++significant;
  }
  if (significant > digits) {
    char buffer[400];  // the most %g could write for any double, so the compiler sees no truncation
    std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
    text = buffer;
  }
  return QString::fromStdString(text);
}

QString NumberSpinBox::textFromValue(double value) const { return format(value, m_digits); }

void NumberSpinBox::fitText(QString const& widest) {
  QFontMetrics const metrics = fontMetrics();
  int ends = 0;
  for (double v : {minimum(), maximum()}) ends = std::max(ends, metrics.horizontalAdvance(textFromValue(v)));
  setMinimumWidth(sizeHint().width() + std::max(0, metrics.horizontalAdvance(widest) - ends));
}

}  // namespace Tessarin
