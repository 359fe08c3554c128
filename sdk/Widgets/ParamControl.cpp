#include "Widgets/ParamControl.h"

#include <QWidget>

namespace Tessarin {

ParamControl::ParamControl(std::string name) : m_name(std::move(name)) {}
ParamControl::~ParamControl() = default;

LabeledParamControl::LabeledParamControl(std::string label, std::unique_ptr<ParamControl> control, std::string tooltip)
    : m_label(std::move(label)), m_control(std::move(control)), m_tooltip(std::move(tooltip)) {}

LabeledParamControl::~LabeledParamControl() {
  // The control's widget is not in a parent chain of ours; it goes with the control.
  if (m_control)
    if (QWidget* w = m_control->widget(); w && !w->parent()) delete w;
}

}  // namespace Tessarin
