#include "Widgets/NumberSpinBox.h"

#include <QLineEdit>
#include <QPointer>
#include <QToolTip>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "Core/String.h"
#include "Widgets/MainWindowBase.h"

namespace Tessarin {

namespace {
/// Whether the text can still become a number by typing on: a sign, digits, one point, an exponent.
bool numberSoFar(QString const& text) {
  int i = 0, n = text.size();
  auto at = [&](int k) { return k < n ? text[k].toLatin1() : '\0'; };
  if (at(i) == '+' || at(i) == '-') ++i;
  bool point = false;
  for (; i < n; ++i) {
    char const c = at(i);
    if (c >= '0' && c <= '9') continue;
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    break;
  }
  if (i == n) return true;
  if (at(i) != 'e' && at(i) != 'E') return false;
  ++i;
  if (at(i) == '+' || at(i) == '-') ++i;
  for (; i < n; ++i)
    if (at(i) < '0' || at(i) > '9') return false;
  return true;
}
}  // namespace

NumberSpinBox::NumberSpinBox(QWidget* parent) : QDoubleSpinBox(parent) {
  // The box rounds every value to its decimals: with the most it allows, a double keeps all its digits.
  setDecimals(DBL_MAX_10_EXP + DBL_DIG);
  setKeyboardTracking(false);
  // An ended edit is no longer being typed: refreshes may show the value again.
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
    lineEdit()->setModified(false);
    if (!m_refusedThisEdit) m_refusal.clear();
    m_refusedThisEdit = false;
  });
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

QString NumberSpinBox::typed(QString const& text) const {
  QString t = text.trimmed();
  if (!prefix().isEmpty() && t.startsWith(prefix().trimmed())) t.remove(0, prefix().trimmed().size());
  if (!suffix().isEmpty() && t.endsWith(suffix().trimmed())) t.chop(suffix().trimmed().size());
  return t.trimmed();
}

QValidator::State NumberSpinBox::validate(QString& input, int&) const {
  QString const text = typed(input);
  double v = 0;
  if (parse(text, v) && v >= minimum() && v <= maximum()) return QValidator::Acceptable;
  // Anything else may be on its way to a number; what still is none when the edit ends is refused with the
  // reason, never cut down to the characters a number would have (that turned "0.25" into 25).
  return QValidator::Intermediate;
}

double NumberSpinBox::valueFromText(QString const& text) const {
  double v = 0;
  return parse(typed(text), v) ? v : value();
}

QString NumberSpinBox::textFromValue(double value) const { return format(value, m_digits); }

void NumberSpinBox::fixup(QString& input) const {
  QString const text = typed(input);
  double v = 0;
  std::string const quoted = "\"" + String::excerpt(text.toStdString(), 32) + "\"";
  if (text.isEmpty()) m_refusal = "no number was typed";
  else if (!parse(text, v)) m_refusal = quoted + (numberSoFar(text) ? " is not a whole number" : " is not a number");
  else
    m_refusal = quoted + " is outside " + format(minimum(), m_digits).toStdString() + " .. " +
                format(maximum(), m_digits).toStdString();
  m_refusal += "; kept " + format(value(), m_digits).toStdString();
  m_refusedThisEdit = true;
  if (m_reportPending) return;
  m_reportPending = true;
  // Told from the event loop: fixup runs inside the box's own edit handling.
  QPointer<NumberSpinBox> self(const_cast<NumberSpinBox*>(this));
  QMetaObject::invokeMethod(
      self.data(), [self] { if (self) self->report(); }, Qt::QueuedConnection);
}

void NumberSpinBox::report() const {
  m_reportPending = false;
  if (m_refusal.empty()) return;
  auto* self = const_cast<NumberSpinBox*>(this);
  QString const text = QString::fromStdString(m_refusal);
  if (isVisible()) QToolTip::showText(mapToGlobal(QPoint(0, height())), text, self);
  if (MainWindowBase* main = MainWindowBase::current()) main->showStatusMessage(m_refusal);
  self->refused.emitSignal(m_refusal);
}

}  // namespace Tessarin
