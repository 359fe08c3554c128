#pragma once
// Generic editor of a properties block: one row per parameter that is not hidden (attribute
// "hidden" "true"), labelled with its "label" attribute (else its name). Parameters of type Bool
// get a check box, Enum a combo box of the "values" names stored as the "keys" numbers, Int a count box,
// Double a number box (both refuse what is no number), every other type a line edit of the value text. A custom editor installed for a parameter name
// replaces the generic one. writeProperties puts the edited values back.
// Tested in tests/python/PythonSettingsPageTest.cpp.
#include <QWidget>

#include <map>
#include <memory>
#include <string>

#include "Core/Properties.h"
#include "Widgets/ParamControl.h"

class QFormLayout;

namespace Tessarin {

class PropertiesWidget : public QWidget {
public:
  explicit PropertiesWidget(Properties const* properties = nullptr, QWidget* parent = nullptr);
  ~PropertiesWidget() override;

  /// Uses `editor` for parameter `name` from the next setProperties on; takes ownership.
  void setCustomEditor(std::string const& name, std::unique_ptr<LabeledParamControl> editor);
  /// Rebuilds the rows for the block (null: no rows).
  void setProperties(Properties const* properties);
  /// Writes the edited value of every row into p.
  void writeProperties(Properties* p) const;

  /// The editor widget of a parameter's row, or null (tests and custom pages).
  QWidget* editor(std::string const& name) const;

private:
  struct Row;
  void clearRows();

  QFormLayout* m_layout;
  std::map<std::string, std::unique_ptr<LabeledParamControl>> m_custom;
  std::vector<std::unique_ptr<Row>> m_rows;
};

}  // namespace Tessarin
