#pragma once
// A spin box for counts as people type them: any notation of a whole number arrives as that count ("1e3" is
// 1000, "2.5e2" is 250). Text that is no whole number ("1.4", "3e-2") or one outside the box's range is refused
// when the edit ends: the box keeps its value and says why (its tool tip, the main window's status bar), as the
// real-valued NumberSpinBox does. The value API is QSpinBox's (value, setValue, valueChanged(int), setRange).
#include <QSpinBox>

#include "Widgets/TypedSpinBox.h"

namespace Tessarin {

class IntegerSpinBox : public TypedSpinBox<QSpinBox> {
public:
  explicit IntegerSpinBox(QWidget* parent = nullptr);

  /// The C-locale digits, as the box reads them back (no group separators, a plain "-").
  QString textFromValue(int value) const override;
};

}  // namespace Tessarin
