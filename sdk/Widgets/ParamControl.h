#pragma once
// Editors of one parameter inside a PropertiesWidget. A ParamControl shows the value of its
// parameter (updateValue), writes the edited value back (retrieveValue) and offers the widget
// that shows it. LabeledParamControl puts a label before a control and owns it.
#include <QObject>
#include <QPointer>

#include <memory>
#include <string>

#include "Core/Properties.h"

class QWidget;

namespace Tessarin {

class ParamControl : public QObject {
public:
  explicit ParamControl(std::string name);
  ~ParamControl() override;

  std::string const& name() const { return m_name; }
  /// Shows the stored value; the parameter's attributes are given for editors that need them.
  virtual void updateValue(std::string const& value, Properties::Attributes const& attributes) = 0;
  /// Writes the edited value into p under name().
  virtual void retrieveValue(Properties* p) = 0;
  /// The widget that shows the control; null once it has been destroyed.
  virtual QWidget* widget() const = 0;

private:
  std::string m_name;
};

class LabeledParamControl {
public:
  /// `tooltip` is shown on the label when not empty.
  LabeledParamControl(std::string label, std::unique_ptr<ParamControl> control, std::string tooltip);
  ~LabeledParamControl();

  std::string const& label() const { return m_label; }
  std::string const& tooltip() const { return m_tooltip; }
  ParamControl* control() const { return m_control.get(); }

private:
  std::string m_label;
  std::unique_ptr<ParamControl> m_control;
  std::string m_tooltip;
};

}  // namespace Tessarin
