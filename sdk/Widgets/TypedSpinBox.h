#pragma once
// What the real and the integer spin box share: the text typed is read in any notation once the edit ends,
// never cut down to the characters the box's kind would have (that turned "0.25" into 25 and "1.4" into 14),
// and text that gives no value of the box's kind in its range is refused: the box keeps its value and says why
// (its tool tip, the main window's status bar, `refused`). Tests: tests/sdk/Widgets/NumberSpinBoxTest.cpp.
#include <QDoubleSpinBox>
#include <QSpinBox>

#include <string>
#include <type_traits>
#include <utility>

#include "Core/Signal.h"

namespace Tessarin {

template <class Box>
class TypedSpinBox : public Box {
public:
  using Value = std::remove_cvref_t<decltype(std::declval<Box const&>().value())>;

  /// Why the last edit was not taken; empty once one was.
  std::string const& refusal() const { return m_refusal; }
  /// Told the reason of each refused edit.
  Signal<std::string> refused;

  QValidator::State validate(QString& text, int& pos) const override;
  Value valueFromText(QString const& text) const override;
  void fixup(QString& input) const override;

protected:
  explicit TypedSpinBox(QWidget* parent);

private:
  /// The number's part of the edit's text (without prefix and suffix).
  QString typed(QString const& text) const;
  /// The number a text gives when it is one of the box's kind (a count is whole), in range or not.
  static bool read(QString const& text, double& value);
  mutable std::string m_refusal;
  mutable bool m_reportPending = false;
  mutable bool m_refusedThisEdit = false;
  void report() const;
};

extern template class TypedSpinBox<QDoubleSpinBox>;
extern template class TypedSpinBox<QSpinBox>;

}  // namespace Tessarin
