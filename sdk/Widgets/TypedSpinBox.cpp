#include "Widgets/TypedSpinBox.h"

#include <QLineEdit>
#include <QPointer>
#include <QToolTip>

#include <cmath>

#include "Core/String.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/NumberSpinBox.h"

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

template <class Box>
TypedSpinBox<Box>::TypedSpinBox(QWidget* parent) : Box(parent) {
  this->setKeyboardTracking(false);
  // An ended edit is no longer being typed: refreshes may show the value again.
  QObject::connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
    this->lineEdit()->setModified(false);
    if (!m_refusedThisEdit) m_refusal.clear();
    m_refusedThisEdit = false;
  });
}

template <class Box>
bool TypedSpinBox<Box>::read(QString const& text, double& value) {
  double v = 0;
  if (!NumberSpinBox::parse(text, v)) return false;
  if constexpr (std::is_integral_v<Value>)
    if (v != std::trunc(v)) return false;
  value = v;
  return true;
}

template <class Box>
QString TypedSpinBox<Box>::typed(QString const& text) const {
  QString t = text.trimmed();
  QString const prefix = this->prefix().trimmed(), suffix = this->suffix().trimmed();
  if (!prefix.isEmpty() && t.startsWith(prefix)) t.remove(0, prefix.size());
  if (!suffix.isEmpty() && t.endsWith(suffix)) t.chop(suffix.size());
  return t.trimmed();
}

template <class Box>
QValidator::State TypedSpinBox<Box>::validate(QString& input, int&) const {
  double v = 0;
  if (read(typed(input), v) && v >= this->minimum() && v <= this->maximum()) return QValidator::Acceptable;
  // Anything else may be on its way to a number; what still is none when the edit ends is refused with the
  // reason, never cut down to the characters a number would have.
  return QValidator::Intermediate;
}

template <class Box>
typename TypedSpinBox<Box>::Value TypedSpinBox<Box>::valueFromText(QString const& text) const {
  double v = 0;
  // Out of range is no value: a count past the integer's range has none.
  if (!read(typed(text), v) || v < this->minimum() || v > this->maximum()) return this->value();
  return static_cast<Value>(v);
}

template <class Box>
void TypedSpinBox<Box>::fixup(QString& input) const {
  QString const text = typed(input);
  double v = 0;
  auto shown = [this](Value x) { return this->textFromValue(x).toStdString(); };
  std::string const quoted = "\"" + String::excerpt(text.toStdString(), 32) + "\"";
  if (text.isEmpty()) m_refusal = "no number was typed";
  else if (!NumberSpinBox::parse(text, v))
    m_refusal = quoted + (numberSoFar(text) ? " is not a whole number" : " is not a number");
  else if (!read(text, v)) m_refusal = quoted + " is not a whole number";
  else m_refusal = quoted + " is outside " + shown(this->minimum()) + " .. " + shown(this->maximum());
  m_refusal += "; kept " + shown(this->value());
  m_refusedThisEdit = true;
  if (m_reportPending) return;
  m_reportPending = true;
  // Told from the event loop: fixup runs inside the box's own edit handling.
  QPointer<TypedSpinBox> self(const_cast<TypedSpinBox*>(this));
  QMetaObject::invokeMethod(
      self.data(), [self] { if (self) self->report(); }, Qt::QueuedConnection);
}

template <class Box>
void TypedSpinBox<Box>::report() const {
  m_reportPending = false;
  if (m_refusal.empty()) return;
  auto* self = const_cast<TypedSpinBox*>(this);
  QString const text = QString::fromStdString(m_refusal);
  if (this->isVisible()) QToolTip::showText(this->mapToGlobal(QPoint(0, this->height())), text, self);
  if (MainWindowBase* main = MainWindowBase::current()) main->showStatusMessage(m_refusal);
  self->refused.emitSignal(m_refusal);
}

template class TypedSpinBox<QDoubleSpinBox>;
template class TypedSpinBox<QSpinBox>;

}  // namespace Tessarin
