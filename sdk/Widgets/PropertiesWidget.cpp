/*
 * Turns a properties block into a two-column form and copies the edited values back into a block.
 * setProperties clears the old form, then picks one editor per parameter and records it in m_rows.
 * writeProperties and editor work from those records alone, so the block passed in is not kept.
 * Generic editors live until the next clearRows, while custom ones are only detached there and can
 * be shown again by a later setProperties.
 */
#include "Widgets/PropertiesWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>

#include <limits>

#include "Core/String.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/NumberSpinBox.h"

namespace Tessarin {

struct PropertiesWidget::Row {
  std::string name;
  int type = 0;
  std::vector<std::string> keys;  // stored value of each combo box entry
  QWidget* editor = nullptr;      // owned by the layout, or by the custom control
  ParamControl* custom = nullptr;
  QLabel* label = nullptr;
};

namespace {
// The first attribute with the name wins. A missing attribute and an empty one both give empty
// text.
std::string attributeOf(Properties::Attributes const& attributes, std::string const& name) {
  for (auto const& a : attributes)
    if (a.name == name) return a.value;
  return {};
}
}  // namespace

PropertiesWidget::PropertiesWidget(Properties const* properties, QWidget* parent)
    : QWidget(parent), m_layout(new QFormLayout(this)) {
  setProperties(properties);
}

// Runs while m_rows still tells custom editors from generic ones, so the custom ones leave the
// widget tree before the base destructor deletes the remaining children.
PropertiesWidget::~PropertiesWidget() { clearRows(); }

void PropertiesWidget::setCustomEditor(std::string const& name, std::unique_ptr<LabeledParamControl> editor) {
  m_custom[name] = std::move(editor);
}

void PropertiesWidget::clearRows() {
  // Taking row 0 moves the others up, so the index stays 0. takeRow hands over the items and
  // leaves their widgets alive, so both are dealt with here.
  while (m_layout->rowCount() > 0) {
    QFormLayout::TakeRowResult taken = m_layout->takeRow(0);
    for (QLayoutItem* item : {taken.labelItem, taken.fieldItem}) {
      if (!item) continue;
      if (QWidget* w = item->widget()) {
        bool const custom = std::any_of(m_rows.begin(), m_rows.end(), [w](auto const& r) { return r->custom && r->editor == w; });
        if (custom) {
          w->hide();
          w->setParent(nullptr);  // belongs to its control
        } else {
          delete w;
        }
      }
      // Deleting the layout item does not delete the widget it wraps.
      delete item;
    }
  }
  // Must come last: the loop above looks up custom editors in m_rows.
  m_rows.clear();
}

void PropertiesWidget::setProperties(Properties const* properties) {
  clearRows();
  if (!properties) return;
  for (auto const& param : properties->params()) {
    if (attributeOf(param.attributes, "hidden") == "true") continue;
    auto row = std::make_unique<Row>();
    row->name = param.name;
    row->type = param.type;
    std::string const value = param.value.value_or(std::string());
    std::string labelText = attributeOf(param.attributes, "label");
    std::string tooltip = attributeOf(param.attributes, "tooltip");

    // A custom editor wins whatever the parameter's type; an entry without an editor or control
    // falls through to the generic choice.
    if (auto it = m_custom.find(param.name); it != m_custom.end() && it->second && it->second->control()) {
      row->custom = it->second->control();
      row->editor = row->custom->widget();
      if (!it->second->label().empty()) labelText = it->second->label();
      if (!it->second->tooltip().empty()) tooltip = it->second->tooltip();
      row->custom->updateValue(value, param.attributes);
    } else if ((param.type & ~PropertiesDetail::OptionalFlag) == PropertiesDetail::Bool) {
      auto* box = new QCheckBox;
      bool on = false;
      PropertiesDetail::fromText(value, on);
      box->setChecked(on);
      row->editor = box;
    } else if ((param.type & ~PropertiesDetail::OptionalFlag) == PropertiesDetail::Enum) {
      auto* box = new QComboBox;
      // As wide as the panel gives, not as its longest choice: the popup shows every choice whole.
      box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      box->setMinimumContentsLength(20);
      auto names = String::split(attributeOf(param.attributes, "values"), ",", String::TrimPieces);
      auto keys = String::split(attributeOf(param.attributes, "keys"), ",", String::TrimPieces);
      for (std::size_t i = 0; i < names.size(); ++i) {
        box->addItem(QString::fromStdString(names[i]));
        // Names without a key use their position: "Low,High" with keys "3" stores "3" and "1", so
        // the value "1" selects High. If no key matches, the combo box stays on its first entry.
        row->keys.push_back(i < keys.size() ? keys[i] : std::to_string(i));
        if (row->keys.back() == value) box->setCurrentIndex(static_cast<int>(i));
      }
      row->editor = box;
    } else if ((param.type & ~PropertiesDetail::OptionalFlag) == PropertiesDetail::Int) {
      // A count typed as "1.4" is refused with the reason, never stored as text its reader cannot take.
      auto* box = new IntegerSpinBox;
      // The range goes before the value, because a Qt spin box starts at 0 to 99 and would clamp a
      // stored 500 to 99.
      box->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
      int v = 0;
      PropertiesDetail::fromText(value, v);
      box->setValue(v);
      row->editor = box;
    } else if (param.type == PropertiesDetail::Double) {
      // "3e-2" arrives whole; text that is no number is refused with the reason, never stored as the value.
      auto* box = new NumberSpinBox;
      box->setRange(-1e300, 1e300);
      double v = 0;
      PropertiesDetail::fromText(value, v);
      box->setValue(v);
      row->editor = box;
    } else {
      row->editor = new QLineEdit(QString::fromStdString(value));
    }
    // A custom control may have no widget; its parameter then gets no row and is not written back.
    if (!row->editor) continue;
    row->label = new QLabel(QString::fromStdString(labelText.empty() ? param.name : labelText));
    if (!tooltip.empty()) row->label->setToolTip(QString::fromStdString(tooltip));
    m_layout->addRow(row->label, row->editor);
    // clearRows hid a reused custom editor explicitly, so showing the parent alone would not bring
    // it back.
    row->editor->show();
    m_rows.push_back(std::move(row));
  }
}

// Hidden parameters have no row and stay untouched in p. Custom rows are tested first, since their
// widget may itself be one of the classes below.
void PropertiesWidget::writeProperties(Properties* p) const {
  if (!p) return;
  for (auto const& row : m_rows) {
    if (row->custom) {
      row->custom->retrieveValue(p);
    } else if (auto* box = qobject_cast<QCheckBox*>(row->editor)) {
      p->setParam(row->name, box->isChecked());
    } else if (auto* combo = qobject_cast<QComboBox*>(row->editor)) {
      int const i = combo->currentIndex();
      // An empty combo box has index -1, which leaves the parameter as it was.
      if (i >= 0 && i < static_cast<int>(row->keys.size())) p->setParamText(row->name, row->keys[i]);
    } else if (auto* count = qobject_cast<QSpinBox*>(row->editor)) {
      p->setParam(row->name, count->value());
    } else if (auto* number = qobject_cast<QDoubleSpinBox*>(row->editor)) {
      p->setParam(row->name, number->value());
    } else if (auto* edit = qobject_cast<QLineEdit*>(row->editor)) {
      p->setParamText(row->name, edit->text().toStdString());
    }
  }
}

QWidget* PropertiesWidget::editor(std::string const& name) const {
  for (auto const& row : m_rows)
    if (row->name == name) return row->editor;
  return nullptr;
}

}  // namespace Tessarin
