#include "Widgets/AlgorithmControllers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

#include "Core/Parameter.h"
#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Algorithm.h"
#include "Lib/IoAlgorithm.h"
#include "Lib/OptimizingAlgorithm.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/OptimizationDialog.h"
#include "Widgets/Views.h"

namespace Tessarin {

// --- parameter panel -------------------------------------------------------------------------------
namespace {
std::string attributeOf(Properties::Attributes const& attributes, std::string const& name) {
  for (auto const& a : attributes)
    if (a.name == name) return a.value;
  return {};
}

bool isInteger(std::string const& s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

bool isNumber(std::string const& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end && *end == '\0';
}

std::string formatDouble(double v) { return String::formatNumber(v); }
}  // namespace

struct ParameterPanel::Row {
  enum Kind { Check, Choice, ChoiceIndex, Int, Double, Text } kind = Text;
  std::string key;
  std::vector<std::string> choices;
  QWidget* editor = nullptr;
};

ParameterPanel::ParameterPanel(QWidget* parent) : QWidget(parent), m_form(new QFormLayout(this)) {
  m_form->setContentsMargins(0, 0, 0, 0);
}

ParameterPanel::~ParameterPanel() = default;

std::vector<std::string> ParameterPanel::keys() const {
  std::vector<std::string> out;
  for (auto const& r : m_rows) out.push_back(r->key);
  return out;
}

QWidget* ParameterPanel::editor(std::string const& key) const {
  for (auto const& r : m_rows)
    if (r->key == key) return r->editor;
  return nullptr;
}

void ParameterPanel::rebuild(Properties const& p) {
  // An edit of a row can lead here from inside that editor's own signal (a solver choice brings other keys):
  // the old editors leave the form now but are deleted from the event loop, and say nothing more.
  while (m_form->rowCount() > 0) {
    QFormLayout::TakeRowResult taken = m_form->takeRow(0);
    for (QLayoutItem* item : {taken.labelItem, taken.fieldItem}) {
      if (!item) continue;
      if (QWidget* w = item->widget()) {
        QObject::disconnect(w, nullptr, this, nullptr);
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
  }
  m_rows.clear();
  for (auto const& param : p.params()) {
    if (attributeOf(param.attributes, "hidden") == "true") continue;
    auto row = std::make_unique<Row>();
    row->key = param.name;
    std::string const value = param.value.value_or(std::string());
    std::string const values = attributeOf(param.attributes, "values");
    int const type = param.type & ~PropertiesDetail::OptionalFlag;
    Row* r = row.get();
    auto emitEdit = [this, r](std::string const& text) {
      if (onEdited) onEdited(r->key, text);
    };
    if (!values.empty()) {
      row->choices = String::split(values, ",", String::TrimPieces);
      bool const byName = std::find(row->choices.begin(), row->choices.end(), value) != row->choices.end() ||
                          !isInteger(value) || type == PropertiesDetail::StringChoice;
      row->kind = byName ? Row::Choice : Row::ChoiceIndex;
      auto* box = new QComboBox;
      // As wide as the panel gives, not as its longest choice: the popup shows every choice whole.
      box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      box->setMinimumContentsLength(20);
      for (auto const& c : row->choices) box->addItem(QString::fromStdString(c));
      box->setCurrentIndex(-1);
      connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [r, emitEdit](int i) {
        if (i < 0 || i >= static_cast<int>(r->choices.size())) return;
        emitEdit(r->kind == Row::Choice ? r->choices[i] : std::to_string(i));
      });
      row->editor = box;
    } else if (type == PropertiesDetail::Bool || value == "true" || value == "false") {
      row->kind = Row::Check;
      auto* box = new QCheckBox;
      connect(box, &QCheckBox::toggled, this, [emitEdit](bool on) { emitEdit(on ? "true" : "false"); });
      row->editor = box;
    } else if (type == PropertiesDetail::Int || (type == 0 && isInteger(value))) {
      row->kind = Row::Int;
      auto* box = new QSpinBox;
      std::string const mn = attributeOf(param.attributes, "min"), mx = attributeOf(param.attributes, "max");
      box->setRange(isNumber(mn) ? static_cast<int>(std::stod(mn)) : std::numeric_limits<int>::min(),
                    isNumber(mx) ? static_cast<int>(std::stod(mx)) : std::numeric_limits<int>::max());
      connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, [emitEdit](int v) { emitEdit(std::to_string(v)); });
      row->editor = box;
    } else if (type == PropertiesDetail::Double || (type == 0 && isNumber(value))) {
      row->kind = Row::Double;
      auto* box = new QDoubleSpinBox;
      box->setDecimals(6);
      std::string const mn = attributeOf(param.attributes, "min"), mx = attributeOf(param.attributes, "max");
      box->setRange(isNumber(mn) ? std::stod(mn) : -1e300, isNumber(mx) ? std::stod(mx) : 1e300);
      connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
              [emitEdit](double v) { emitEdit(formatDouble(v)); });
      row->editor = box;
    } else {
      row->kind = Row::Text;
      auto* edit = new QLineEdit;
      connect(edit, &QLineEdit::editingFinished, this, [edit, emitEdit] { emitEdit(edit->text().toStdString()); });
      row->editor = edit;
    }
    row->editor->setObjectName(QString::fromStdString(param.name));
    if (attributeOf(param.attributes, "read-only") == "true") row->editor->setEnabled(false);
    if (std::string tip = attributeOf(param.attributes, "tooltip"); !tip.empty())
      row->editor->setToolTip(QString::fromStdString(tip));
    std::string label = attributeOf(param.attributes, "label");
    m_form->addRow(QString::fromStdString(label.empty() ? param.name : label), row->editor);
    m_rows.push_back(std::move(row));
  }
}

void ParameterPanel::setConfiguration(Properties const& p) {
  std::vector<std::string> shown;
  for (auto const& param : p.params())
    if (attributeOf(param.attributes, "hidden") != "true") shown.push_back(param.name);
  if (shown != keys()) rebuild(p);
  for (auto const& row : m_rows) {
    Properties::Param const* param = nullptr;
    for (auto const& q : p.params())
      if (q.name == row->key) param = &q;
    if (!param) continue;
    std::string const value = param->value.value_or(std::string());
    QSignalBlocker block(row->editor);
    switch (row->kind) {
      case Row::Check: static_cast<QCheckBox*>(row->editor)->setChecked(value == "true" || value == "1"); break;
      case Row::Choice: {
        auto it = std::find(row->choices.begin(), row->choices.end(), value);
        static_cast<QComboBox*>(row->editor)->setCurrentIndex(it == row->choices.end() ? -1 : int(it - row->choices.begin()));
        break;
      }
      case Row::ChoiceIndex: static_cast<QComboBox*>(row->editor)->setCurrentIndex(isInteger(value) ? std::stoi(value) : -1); break;
      case Row::Int: if (isInteger(value)) static_cast<QSpinBox*>(row->editor)->setValue(std::stoi(value)); break;
      case Row::Double: if (isNumber(value)) static_cast<QDoubleSpinBox*>(row->editor)->setValue(std::stod(value)); break;
      case Row::Text: static_cast<QLineEdit*>(row->editor)->setText(QString::fromStdString(value)); break;
    }
  }
}

// --- default controller ----------------------------------------------------------------------------
DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, QString const& name, bool replaceOutput,
                                                       bool closeAfterCompute)
    : QWidget(nullptr),
      AlgorithmController(algorithm),
      m_name(name),
      m_replaceOutput(replaceOutput),
      m_closeAfterCompute(closeAfterCompute),
      m_layout(new QVBoxLayout(this)) {
  m_main = MainWindowBase::current();
  m_disp = m_main ? m_main->display() : nullptr;
}

DefaultAlgorithmController::~DefaultAlgorithmController() { delete m_optimizationDialog.data(); }

std::string DefaultAlgorithmController::title() const {
  return m_name.isEmpty() ? AlgorithmController::title() : m_name.toStdString();
}

void DefaultAlgorithmController::init() {
  if (m_initialised) return;
  m_initialised = true;
  m_propertiesWidget = new ParameterPanel(this);
  m_propertiesWidget->onEdited = [this](std::string const& key, std::string const& text) {
    if (!algorithm()) return;
    Properties one;
    one.setParamText(key, text);
    algorithm()->configure(&one);
    onParameterChanged(key);
  };
  m_layout->addWidget(m_propertiesWidget);
  m_computeButton = new QPushButton(tr("Compute"), this);
  m_computeButton->setObjectName("computeButton");
  m_layout->addWidget(m_computeButton);
  connect(m_computeButton, &QPushButton::clicked, this, [this] { onCompute(); });
  if (auto* opt = dynamic_cast<OptimizingAlgorithm*>(algorithm()); opt && !m_optimizationDialog) {
    m_optimizationDialog = new OptimizationDialog(m_main);
    m_optimizationDialog->hide();
  }
  if (algorithm()) algorithm()->signalParametersChanged.connect(this, [this] { onAlgorithmParametersChanged(); });
  // An output the user closed is forgotten: its address may come back as other data.
  if (m_main) m_main->dataAboutToBeRemoved.connect(this, [this](Data* d) { std::erase(m_outputs, d); });
  updatePropertiesWidget();
}

void DefaultAlgorithmController::onAlgorithmParametersChanged() { updatePropertiesWidget(); }

void DefaultAlgorithmController::updatePropertiesWidget() {
  if (!m_propertiesWidget || !algorithm()) return;
  Properties p;
  algorithm()->configuration(&p);
  // Booleans are written as "1"/"0": without a type hint they would look like numbers.
  for (ParameterBase const* param : panelParameters()) {
    if (param->paramType() != 0) continue;
    int type = 0;
    if (dynamic_cast<Parameter<bool> const*>(param)) type = PropertiesDetail::Bool;
    else if (dynamic_cast<Parameter<int> const*>(param)) type = PropertiesDetail::Int;
    else if (dynamic_cast<Parameter<double> const*>(param) || dynamic_cast<Parameter<float> const*>(param))
      type = PropertiesDetail::Double;
    if (type != 0 && p.hasParam(param->name())) p.setParamType(param->name(), type);
  }
  m_propertiesWidget->setConfiguration(p);
}

void DefaultAlgorithmController::onParameterChanged(std::string const&) { updatePropertiesWidget(); }

std::vector<ParameterBase const*> DefaultAlgorithmController::panelParameters() const {
  std::vector<ParameterBase const*> out;
  if (algorithm())
    for (ParameterBase const* p : algorithm()->parameters()) out.push_back(p);
  return out;
}

void DefaultAlgorithmController::copyAlgorithmConfiguration() {
  m_clipboard = Properties();
  if (algorithm()) algorithm()->configuration(&m_clipboard);
}

void DefaultAlgorithmController::pasteAlgorithmConfiguration() {
  if (algorithm()) algorithm()->configure(&m_clipboard);
  updatePropertiesWidget();
}

void DefaultAlgorithmController::fillActionMenu(QMenu& menu) {
  menu.addAction(tr("Copy configuration"), [this] { copyAlgorithmConfiguration(); });
  menu.addAction(tr("Paste configuration"), [this] { pasteAlgorithmConfiguration(); });
}

void DefaultAlgorithmController::onCompute() {
  Algorithm* a = algorithm();
  if (!a) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  a->compute();
  QApplication::restoreOverrideCursor();
  ++m_computeCount;
  if (a->status() != Algorithm::Success) {
    Log::warn("Widgets.Controller", "{} failed (status {})", title(), a->status());
    if (m_main) m_main->showStatusMessage(title() + " failed");
    return;
  }
  postprocessOutput(a->takeOutput());
  onAlgorithmOutputChanged();
  if (m_disp) m_disp->update();
  if (m_closeAfterCompute) closeAlgorithm(false);
}

void DefaultAlgorithmController::postprocessOutput(OwningDataList output) {
  if (!m_main) return;
  m_main->outputComputed(algorithm());
  if (output.empty()) return;
  if (m_replaceOutput) {
    // A set another controller works on stays (it is the user's to close); it is no longer ours to replace.
    std::string kept;
    for (Data* d : m_outputs) {
      if (!m_main->dataModel().contains(d)) continue;
      if (m_main->dataInUse(d, algorithm())) {
        kept += (kept.empty() ? "\"" : ", \"") + String::excerpt(d->name()) + "\"";
        continue;
      }
      m_main->dataModel().remove(d);
    }
    m_outputs.clear();
    if (!kept.empty()) {
      std::string const note = "Kept the earlier output " + kept + " of " + String::excerpt(title()) +
                               ": another panel works on it (close it with Data > Close when done)";
      Log::info("Widgets.Controller", "{}", note);
      m_main->showStatusMessage(note, 0);
    }
  }
  for (auto& d : output.extractAll()) {
    Data* added = m_main->dataModel().add(std::move(d));
    m_outputs.push_back(added);
    if (m_disp) m_disp->showData(added);
  }
}

void DefaultAlgorithmController::closeAlgorithm(bool) {
  // Closing deletes this controller: done from the event loop, not from inside one of its handlers.
  if (!m_main || !algorithm()) return;
  QPointer<MainWindowBase> main(m_main);
  Algorithm* a = algorithm();
  QMetaObject::invokeMethod(m_main, [main, a] { if (main) main->closeAlgorithm(a); }, Qt::QueuedConnection);
}

IoController::IoController(IoAlgorithm* algorithm, bool replaceOutput, bool closeAfterCompute)
    : DefaultAlgorithmController(algorithm, QString(), replaceOutput, closeAfterCompute) {}

// --- decorator -------------------------------------------------------------------------------------
DefaultControllerDecorator::DefaultControllerDecorator(QWidget* controller, QString const& title, QWidget* parent)
    : QWidget(parent), m_controller(controller), m_title(new QToolButton(this)), m_close(new QToolButton(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  m_title->setText(title);
  m_title->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  m_title->setArrowType(Qt::DownArrow);
  m_title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  m_close->setObjectName("closeController");
  m_close->setText(QStringLiteral("\u00d7"));
  m_close->setToolTip(tr("Close %1").arg(title));
  m_close->setAutoRaise(true);
  m_close->hide();
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(2);
  bar->addWidget(m_title, 1);
  bar->addWidget(m_close);
  layout->addLayout(bar);
  if (controller) layout->addWidget(controller);
  connect(m_title, &QToolButton::clicked, this, [this] { setExpanded(!m_expanded); });
  connect(m_close, &QToolButton::clicked, this, [this] {
    if (m_onClose) m_onClose();
  });
}

void DefaultControllerDecorator::setCloseHandler(std::function<void()> onClose) {
  m_onClose = std::move(onClose);
  m_close->setVisible(static_cast<bool>(m_onClose));
}

void DefaultControllerDecorator::setExpanded(bool expanded) {
  m_expanded = expanded;
  m_title->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
  if (m_controller) m_controller->setVisible(expanded);
}

}  // namespace Tessarin
