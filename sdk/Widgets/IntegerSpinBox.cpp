/*
 * Formats the value with QString::number, whatever locale the widget itself has.
 */
#include "Widgets/IntegerSpinBox.h"

namespace Tessarin {

IntegerSpinBox::IntegerSpinBox(QWidget* parent) : TypedSpinBox(parent) {}

QString IntegerSpinBox::textFromValue(int value) const { return QString::number(value); }

}  // namespace Tessarin
