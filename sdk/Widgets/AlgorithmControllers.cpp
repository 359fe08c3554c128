#include "Widgets/AlgorithmControllers.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QThread>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Core/Parameter.h"
#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Algorithm.h"
#include "Lib/InPlaceCopy.h"
#include "Lib/IoAlgorithm.h"
#include "Lib/OptimizingAlgorithm.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/NumberSpinBox.h"
#include "Widgets/OptimizationDialog.h"
#include "Widgets/QtHelpers.h"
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

/// A count's bound or value as the box holds it: an int, the nearest one for what lies past its range.
int countBound(double v) {
  double const lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(std::clamp(v, lo, hi));
}
}  // namespace

struct ParameterPanel::Row {
  enum Kind { Check, Choice, ChoiceIndex, Int, Double, Text } kind = Text;
  std::string key;  ///< path: "key", or "Block/key" inside a group
  std::vector<std::string> choices;
  std::vector<std::string> keys;  ///< stored value of each choice ("keys" attribute), empty: the name or index
  QWidget* editor = nullptr;
  /// Typed into and not yet committed: the panel leaves the text alone until the edit ends.
  bool typing = false;
};

ParameterPanel::ParameterPanel(QWidget* parent) : QWidget(parent), m_layout(new QVBoxLayout(this)) {
  m_layout->setContentsMargins(0, 0, 0, 0);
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

QGroupBox* ParameterPanel::group(std::string const& path) const {
  for (auto const& [p, box] : m_groups)
    if (p == path) return box;
  return nullptr;
}

namespace {
bool hiddenByAttribute(Properties::Attributes const& attributes) { return attributeOf(attributes, "hidden") == "true"; }

/// What the panel shows of a tree, in order: row paths, and "Block/" for each group. A block name given
/// twice is shown once (an edit names its block by name).
void shownPaths(Properties const& p, std::string const& prefix, std::vector<std::string>& out) {
  for (auto const& param : p.params())
    if (!hiddenByAttribute(param.attributes)) out.push_back(prefix + param.name);
  std::vector<std::string> seen;
  for (Properties const* child : p.subProperties()) {
    if (hiddenByAttribute(child->attributes())) continue;
    if (std::find(seen.begin(), seen.end(), child->name()) != seen.end()) continue;
    seen.push_back(child->name());
    out.push_back(prefix + child->name() + "/");
    shownPaths(*child, prefix + child->name() + "/", out);
  }
}

Properties const* blockAt(Properties const& p, std::vector<std::string> const& blocks) {
  Properties const* at = &p;
  for (auto const& b : blocks)
    if (!(at = at->subProperties(b))) return nullptr;
  return at;
}
}  // namespace

void ParameterPanel::rebuild(Properties const& p) {
  // An edit of a row can lead here from inside that editor's own signal (a solver choice brings other keys):
  // the old editors leave the panel now but are deleted from the event loop, and say nothing more.
  // The dock stays where the user scrolled it and the row being used keeps the focus: a solver picked in a
  // choice box that brings other rows must not move the next row under the pointer.
  QScrollArea* area = nullptr;
  for (QWidget* w = parentWidget(); w && !area; w = w->parentWidget()) area = qobject_cast<QScrollArea*>(w);
  int const scrolled = area ? area->verticalScrollBar()->value() : 0;
  std::string focused;
  QWidget const* focus = QApplication::focusWidget();
  for (auto const& r : m_rows) {
    if (focus && (focus == r->editor || r->editor->isAncestorOf(focus))) focused = r->key;
    QObject::disconnect(r->editor, nullptr, this, nullptr);
    for (QObject* part : r->editor->findChildren<QObject*>()) QObject::disconnect(part, nullptr, this, nullptr);
  }
  struct Restore {
    QPointer<QScrollArea> area;
    int value;
    ParameterPanel* panel;
    std::string focused;
    ~Restore() {
      if (!focused.empty())
        if (QWidget* e = panel->editor(focused)) e->setFocus(Qt::OtherFocusReason);
      if (!area) return;
      if (QWidget* content = area->widget())
        if (content->layout()) content->layout()->activate();
      area->verticalScrollBar()->setValue(value);
      // Layouts that settle from the event loop may move it again.
      QPointer<QScrollArea> a = area;
      int const v = value;
      QTimer::singleShot(0, a.data(), [a, v] { if (a) a->verticalScrollBar()->setValue(v); });
    }
  } restore{area, scrolled, this, focused};
  if (m_content) {
    m_layout->removeWidget(m_content);
    m_content->hide();
    m_content->deleteLater();
  }
  m_rows.clear();
  m_groups.clear();
  m_content = new QWidget(this);
  auto* form = new QFormLayout(m_content);
  form->setContentsMargins(0, 0, 0, 0);
  // Long labels and editors wrap under each other in a narrow dock instead of pushing past its edge.
  form->setRowWrapPolicy(QFormLayout::WrapLongRows);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  addRows(p, std::string(), form);
  m_layout->addWidget(m_content);
  QtHelpers::wheelOnlyWithFocus(m_content);
}

void ParameterPanel::addRows(Properties const& p, std::string const& prefix, QFormLayout* form) {
  for (auto const& param : p.params()) {
    if (hiddenByAttribute(param.attributes)) continue;
    auto row = std::make_unique<Row>();
    row->key = prefix + param.name;
    std::string const value = param.value.value_or(std::string());
    std::string const values = attributeOf(param.attributes, "values");
    int const type = param.type & ~PropertiesDetail::OptionalFlag;
    Row* r = row.get();
    auto emitEdit = [this, r](std::string const& text) {
      if (onEdited) onEdited(r->key, text);
    };
    if (!values.empty()) {
      row->choices = String::split(values, ",", String::TrimPieces);
      // Stored codes other than the position ("keys: '5121, 5123, 5126'") travel as the choices' keys.
      std::vector<std::string> keys = String::split(attributeOf(param.attributes, "keys"), ",", String::TrimPieces);
      if (keys.size() == row->choices.size()) row->keys = std::move(keys);
      bool const byName = !row->keys.empty() ||
                          std::find(row->choices.begin(), row->choices.end(), value) != row->choices.end() ||
                          !isInteger(value) || type == PropertiesDetail::StringChoice;
      row->kind = byName ? Row::Choice : Row::ChoiceIndex;
      auto* box = new QComboBox;
      // As wide as the panel gives, not as its longest choice: the popup shows every choice whole.
      box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
      box->setMinimumContentsLength(16);
      for (auto const& c : row->choices) box->addItem(QString::fromStdString(c));
      box->setCurrentIndex(-1);
      connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [r, emitEdit](int i) {
        if (i < 0 || i >= static_cast<int>(r->choices.size())) return;
        if (!r->keys.empty()) emitEdit(r->keys[i]);
        else emitEdit(r->kind == Row::Choice ? r->choices[i] : std::to_string(i));
      });
      row->editor = box;
    } else if (type == PropertiesDetail::Bool) {
      // The declared type alone decides: a text key holding "true" is no switch, a switch written "1" is one.
      row->kind = Row::Check;
      auto* box = new QCheckBox;
      connect(box, &QCheckBox::toggled, this, [emitEdit](bool on) { emitEdit(on ? "true" : "false"); });
      row->editor = box;
    } else if (type == PropertiesDetail::Int || type == PropertiesDetail::Enum) {
      row->kind = Row::Int;
      // Any notation of a whole number in the key's range arrives ("1e3"); "1.4" is refused, never read as 14.
      auto* box = new IntegerSpinBox;
      std::string const mn = attributeOf(param.attributes, "min"), mx = attributeOf(param.attributes, "max");
      box->setRange(isNumber(mn) ? countBound(std::ceil(std::stod(mn))) : std::numeric_limits<int>::min(),
                    isNumber(mx) ? countBound(std::floor(std::stod(mx))) : std::numeric_limits<int>::max());
      connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, [r, emitEdit](int v) {
        r->typing = false;
        emitEdit(std::to_string(v));
      });
      row->editor = box;
    } else if (type == PropertiesDetail::Double || (type == 0 && isNumber(value))) {
      // A number of no declared type is taken as real: "0" read as a count would turn "0.25" into 25.
      row->kind = Row::Double;
      auto* box = new NumberSpinBox;
      std::string const mn = attributeOf(param.attributes, "min"), mx = attributeOf(param.attributes, "max");
      box->setRange(isNumber(mn) ? std::stod(mn) : -1e300, isNumber(mx) ? std::stod(mx) : 1e300);
      connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [r, emitEdit](double v) {
        r->typing = false;
        emitEdit(formatDouble(v));
      });
      row->editor = box;
    } else {
      row->kind = Row::Text;
      auto* edit = new QLineEdit;
      connect(edit, &QLineEdit::textEdited, this, [r] { r->typing = true; });
      connect(edit, &QLineEdit::editingFinished, this, [r, edit, emitEdit] {
        r->typing = false;
        emitEdit(edit->text().toStdString());
      });
      row->editor = edit;
    }
    row->editor->setObjectName(QString::fromStdString(param.name));
    if (auto* box = qobject_cast<QAbstractSpinBox*>(row->editor)) {
      // A number is sent once its edit ends, not at each key: "1.4" would reach the algorithm as 1 and come
      // back as "1.000000" before the "." is typed.
      QtHelpers::commitWhenEditingEnds(box);
      if (auto* text = box->findChild<QLineEdit*>())
        connect(text, &QLineEdit::textEdited, this, [r] { r->typing = true; });
      connect(box, &QAbstractSpinBox::editingFinished, this, [r] { r->typing = false; });
    }
    // A spin box sizes itself for the text of its whole range (300 digits for an unbounded double) and a line
    // edit for a long vector: both would push a narrow dock past its edge. They take the width the panel has,
    // never less than a number needs.
    if (qobject_cast<QAbstractSpinBox*>(row->editor) || qobject_cast<QLineEdit*>(row->editor)) {
      row->editor->setMinimumWidth(110);
      row->editor->setSizePolicy(QSizePolicy::Ignored, row->editor->sizePolicy().verticalPolicy());
    }
    if (attributeOf(param.attributes, "read-only") == "true") row->editor->setEnabled(false);
    if (std::string tip = attributeOf(param.attributes, "tooltip"); !tip.empty())
      row->editor->setToolTip(QString::fromStdString(tip));
    std::string label = attributeOf(param.attributes, "label");
    form->addRow(QString::fromStdString(label.empty() ? param.name : label), row->editor);
    m_rows.push_back(std::move(row));
  }
  // Sub-blocks (a grid, a simulation's frames) are titled groups of their own rows, nested as the tree is.
  std::vector<std::string> seen;
  for (Properties const* child : p.subProperties()) {
    if (hiddenByAttribute(child->attributes())) continue;
    if (std::find(seen.begin(), seen.end(), child->name()) != seen.end()) continue;
    seen.push_back(child->name());
    std::string const label = child->attribute("label").value_or(child->name());
    auto* box = new QGroupBox(QString::fromStdString(label));
    box->setObjectName(QString::fromStdString(child->name()));
    auto* inner = new QFormLayout(box);
    inner->setRowWrapPolicy(QFormLayout::WrapLongRows);
    inner->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    std::string const path = prefix + child->name() + "/";
    m_groups.emplace_back(path, box);
    addRows(*child, path, inner);
    form->addRow(box);
  }
}

void ParameterPanel::setConfiguration(Properties const& p) {
  std::vector<std::string> shown;
  shownPaths(p, std::string(), shown);
  if (shown != m_shown || !m_content) {
    rebuild(p);
    m_shown = std::move(shown);
  }
  for (auto const& row : m_rows) {
    std::vector<std::string> blocks = String::split(row->key, "/");
    std::string const key = blocks.back();
    blocks.pop_back();
    Properties const* at = blockAt(p, blocks);
    Properties::Param const* param = at ? at->paramEntry(key) : nullptr;
    if (!param) continue;
    // A row can turn read-only without a rebuild (a named preset fixes a block's values).
    row->editor->setEnabled(attributeOf(param->attributes, "read-only") != "true");
    std::string const value = param->value.value_or(std::string());
    // The editor being typed into keeps what the user typed; the stored value shows once the edit ends.
    if (row->typing) continue;
    QSignalBlocker block(row->editor);
    switch (row->kind) {
      case Row::Check: static_cast<QCheckBox*>(row->editor)->setChecked(value == "true" || value == "1"); break;
      case Row::Choice: {
        std::vector<std::string> const& stored = row->keys.empty() ? row->choices : row->keys;
        auto it = std::find(stored.begin(), stored.end(), value);
        static_cast<QComboBox*>(row->editor)->setCurrentIndex(it == stored.end() ? -1 : int(it - stored.begin()));
        break;
      }
      case Row::ChoiceIndex: static_cast<QComboBox*>(row->editor)->setCurrentIndex(isInteger(value) ? std::stoi(value) : -1); break;
      case Row::Int:
        if (isInteger(value)) static_cast<IntegerSpinBox*>(row->editor)->setValue(countBound(std::stod(value)));
        break;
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
  // Every editor of every panel and dialog tells its number once its edit ends, never at each key.
  QtHelpers::commitEditsWhenTheyEnd();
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
    std::vector<std::string> blocks = String::split(key, "/");
    std::string const name = blocks.back();
    blocks.pop_back();
    Properties* at = &one;
    if (!blocks.empty()) {
      // The whole top-level block as the algorithm has it, with the one key edited: a reader that builds its
      // block anew from the keys given (a phantom, a grid) keeps the others.
      Properties full;
      algorithm()->configuration(&full);
      Properties const* top = full.subProperties(blocks.front());
      at = top ? one.addSubProperties(*top) : one.addSubProperties(blocks.front());
      for (std::size_t i = 1; i < blocks.size(); ++i) at = at->subProperties(blocks[i], true);
    }
    at->setParamText(name, text);
    one.clearReadMarks();
    algorithm()->configure(&one);
    std::vector<std::string> const unread = one.unreadKeys();
    std::vector<std::string> paths;
    std::string prefix;
    for (auto const& b : blocks) paths.push_back(prefix += b + "/");
    paths.push_back(prefix + name);
    bool const taken = std::none_of(paths.begin(), paths.end(), [&unread](std::string const& path) {
      return std::find(unread.begin(), unread.end(), path) != unread.end();
    });
    if (!taken) {
      Log::warn("Widgets.Controller", "{}: \"{}\" was not taken by the algorithm", shownTitle(), key);
      if (m_main) m_main->showStatusMessage(shownTitle() + ": \"" + key + "\" was not taken");
    }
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
  declareParameterTypes(p);
  m_propertiesWidget->setConfiguration(p);
}

void DefaultAlgorithmController::declareParameterTypes(Properties& p) const {
  // Booleans are written as "1"/"0": without a type hint they would look like numbers. A parameter of a part
  // (a solver's event handler) sits in a block of its own: its entry is found there by name and written value.
  std::vector<std::pair<ParameterBase const*, int>> typed;
  for (ParameterBase const* param : panelParameters()) {
    if (param->paramType() != 0) continue;
    int type = 0;
    if (dynamic_cast<Parameter<bool> const*>(param)) type = PropertiesDetail::Bool;
    else if (dynamic_cast<Parameter<int> const*>(param)) type = PropertiesDetail::Int;
    else if (dynamic_cast<Parameter<double> const*>(param) || dynamic_cast<Parameter<float> const*>(param))
      type = PropertiesDetail::Double;
    if (type == 0) continue;
    if (p.hasParam(param->name())) p.setParamType(param->name(), type);
    else typed.emplace_back(param, type);
  }
  if (!typed.empty()) {
    std::function<void(Properties&)> hint = [&](Properties& block) {
      for (auto const& [param, type] : typed) {
        Properties::Param const* entry = block.paramEntry(param->name());
        if (!entry || entry->type != 0) continue;
        Properties written;
        param->configuration(&written);
        Properties::Param const* own = written.paramEntry(param->name());
        if (own && own->value == entry->value && own->defaultValue == entry->defaultValue)
          block.setParamType(param->name(), type);
      }
      for (Properties* child : block.subProperties()) hint(*child);
    };
    for (Properties* child : p.subProperties()) hint(*child);
  }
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

namespace {
int g_computesRunning = 0;

/// Feeds a compute's progress reports to its dialog and lets the window paint and the dialog's Cancel be
/// clicked between them. Reports from worker threads only store the fraction: events are processed on the
/// GUI thread alone, at most every 40 ms, so a chatty algorithm is not slowed by repainting.
class DialogProgressListener : public Progress::Listener {
public:
  explicit DialogProgressListener(QProgressDialog& dialog) : m_dialog(dialog) { m_clock.start(); }
  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    // Widgets belong to the GUI thread: a worker's report shows with the next one made there.
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) return;
    // Steps are shown at most every 40 ms, a new stage's name at once: a stage that began within 40 ms of the
    // last report (a solver's first subset after its set-up) used to run under the name before it.
    bool const newStage = !text.empty() && text != m_shown && !progress.isCancelled();
    if (!newStage && m_clock.elapsed() < 40 && fraction < 1.0) return;
    m_clock.restart();
    m_dialog.setValue(std::clamp(static_cast<int>(std::lround(fraction * 1000)), 0, 999));
    // After a Cancel the dialog says "Cancelling..." until the work has stopped.
    if (newStage) {
      m_shown = text;
      m_dialog.setLabelText(QString::fromStdString(text));
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

private:
  QProgressDialog& m_dialog;
  QElapsedTimer m_clock;
  std::string m_shown;
};

/// While a compute runs the main window stays open: closing it would delete the running algorithm.
class CloseBlocker : public QObject {
public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::Close) return false;
    e->ignore();
    return true;
  }
};

/// The reason a failed compute gives: its error lines (else its warnings), at most the last five.
std::string failureReason(std::vector<Log::Record> const& records) {
  for (bool errors : {true, false}) {
    std::vector<std::string> lines;
    for (auto const& r : records)
      if (errors ? r.level >= Log::Error : r.level == Log::Warning) lines.push_back(r.message);
    if (lines.empty()) continue;
    if (lines.size() > 5) lines.erase(lines.begin(), lines.end() - 5);
    std::string out;
    for (auto const& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
  return {};
}
}  // namespace

bool DefaultAlgorithmController::computeRunning() { return Tessarin::computeRunning(); }

void DefaultAlgorithmController::onCompute() {
  Algorithm* a = algorithm();
  if (!a) return;
  QString const messageBefore = m_main ? m_main->statusBar()->currentMessage() : QString();
  if (runCompute(a, [a] { a->compute(); }) != ComputeEnd::Succeeded) return;
  // What the compute itself put into the status bar (a registration's similarity) stays; else "done".
  if (m_main && m_main->statusBar()->currentMessage() == messageBefore) m_main->showStatusMessage(shownTitle() + " done");
  postprocessOutput(a->takeOutput());
  onAlgorithmOutputChanged();
  if (m_disp) m_disp->update();
  if (m_closeAfterCompute) closeAlgorithm(false);
}

ComputeEnd DefaultAlgorithmController::runCompute(Algorithm* a, std::function<void()> const& work) {
  ComputeRequest request;
  request.title = shownTitle();
  request.runner = a;
  request.work = work;
  request.inPlace = setsWrittenInPlace();
  request.restore = keepWrittenState();
  request.putBack = [this] { setsPutBack(); };
  request.dialog = &m_computeDialog;
  QPointer<DefaultAlgorithmController> self(this);
  std::string failure;
  ComputeEnd const end = Tessarin::runCompute(this, m_main, request, &failure);
  if (end == ComputeEnd::Refused || end == ComputeEnd::Gone || !self) return end;
  ++m_computeCount;
  if (end == ComputeEnd::Failed) {
    m_lastFailure = failure;
    showFailure(m_lastFailure);
  } else if (end == ComputeEnd::Succeeded) {
    m_lastFailure.clear();
  }
  if (end != ComputeEnd::Succeeded && m_disp) m_disp->update();
  return end;
}

bool computeRunning() { return g_computesRunning > 0; }

ComputeEnd runCompute(QWidget* owner, MainWindowBase* main, ComputeRequest const& request, std::string* failure) {
  Algorithm* const a = request.runner;
  if (!a) return ComputeEnd::Refused;
  std::string const& title = request.title;
  // The dialog processes events: a second Compute (of any panel) must not start inside this one.
  if (g_computesRunning > 0) {
    if (main) main->showStatusMessage("A compute is running; wait for it or cancel it");
    return ComputeEnd::Refused;
  }
  // What the runner declares it writes in place is kept whoever drives it, beside the sets the caller names.
  InPlaceWrites writes;
  if (auto const* writer = dynamic_cast<InPlaceWriter const*>(a)) writes = writer->writtenInPlace();
  writes.frames.insert(writes.frames.end(), request.inPlace.begin(), request.inPlace.end());
  InPlaceCopy kept;
  SharedImageSet* refused = nullptr;
  if (!kept.keep(writes, &refused)) {
    // Without the copy a cancel could not give the set back: nothing starts.
    std::string const line = title + " not started: no memory to keep a copy of \"" +
                             String::excerpt(refused ? refused->name() : std::string()) + "\" while it computes";
    Log::error("Widgets.Controller", "{}", line);
    if (main) main->showStatusMessage(line, 0);
    return ComputeEnd::Refused;
  }
  QPointer<QWidget> self(owner);
  QString const name = QString::fromStdString(title);
  QWidget* parent = main ? static_cast<QWidget*>(main) : owner;
  QProgressDialog dialog(QObject::tr("%1...").arg(name), QObject::tr("Cancel"), 0, 1000, parent);
  dialog.setObjectName("computeProgress");
  dialog.setWindowTitle(name);
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.setAutoReset(false);
  dialog.setAutoClose(false);
  dialog.setMinimumDuration(0);
  dialog.setValue(0);
  Progress progress;
  QObject::connect(&dialog, &QProgressDialog::canceled, &dialog, [&progress, &dialog] {
    progress.cancel();
    dialog.setLabelText(QObject::tr("Cancelling..."));
  });
  DialogProgressListener listener(dialog);
  progress.addListener(&listener);
  CloseBlocker blocker;
  if (main) main->installEventFilter(&blocker);
  auto capture = std::make_shared<Log::CapturingSink>();
  Log::addSink(capture);
  Progress* const previous = a->progress();
  // A caller's progress cancelled already (a script's) keeps the work from starting its steps.
  if (previous && previous->isCancelled()) progress.cancel();
  a->setProgress(&progress);
  ++g_computesRunning;
  InteractiveView::setRenderingPaused(true);
  if (request.dialog) *request.dialog = &dialog;
  // Shown before the first step: a stage that reports late (a solver's set-up) still has its Cancel in view.
  dialog.show();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  if (request.work) request.work();
  else a->compute();
  if (self && request.dialog) *request.dialog = nullptr;
  InteractiveView::setRenderingPaused(false);
  --g_computesRunning;
  a->setProgress(previous);
  Log::removeSink(capture.get());
  if (main) main->removeEventFilter(&blocker);
  progress.removeListener(&listener);
  dialog.hide();
  if (!self) return ComputeEnd::Gone;
  int const status = request.status ? request.status() : a->status();
  // A cancel clicked before the end is a cancel, whatever the work made of it: nothing is handed over and
  // what it wrote in place goes back.
  bool const cancelled = status == Algorithm::Cancelled || progress.isCancelled();
  if (cancelled || status != Algorithm::Success) {
    bool const keptAny = !kept.empty();
    kept.putBack();
    if (request.restore) request.restore();
    if ((keptAny || request.restore) && request.putBack) request.putBack();
  }
  if (cancelled) {
    Log::info("Widgets.Controller", "{} cancelled", title);
    // Kept until the next message: a line that goes by itself is missed by whoever looked away.
    if (main) main->showStatusMessage(title + " cancelled", 0);
    return ComputeEnd::Cancelled;
  }
  if (status != Algorithm::Success) {
    std::string const reason = failureReason(capture->records());
    Log::warn("Widgets.Controller", "{} failed (status {})", title, status);
    std::string const line = title + " failed" + (reason.empty() ? std::string() : ": " + reason.substr(0, reason.find('\n')));
    if (main) main->showStatusMessage(line, 0);
    if (failure) *failure = reason.empty() ? title + " failed (status " + std::to_string(status) + ")" : reason;
    return ComputeEnd::Failed;
  }
  return ComputeEnd::Succeeded;
}

void showComputeFailure(QWidget* parent, std::string const& title, std::string const& reason) {
  // Not modal and not waiting: a script or a test driving the window is not stopped by it.
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title),
                              QObject::tr("%1 failed.").arg(QString::fromStdString(title)), QMessageBox::Ok, parent);
  box->setObjectName("computeFailure");
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(QString::fromStdString(reason));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  box->show();
}

std::string DefaultAlgorithmController::shownTitle() const {
  std::string t = title();
  if (t.empty() && algorithm()) t = algorithm()->factoryInfo().id;
  return t.empty() ? std::string("Compute") : t;
}

void DefaultAlgorithmController::showFailure(std::string const& reason) {
  if (onFailure) {
    onFailure(reason);
    return;
  }
  showComputeFailure(m_main ? static_cast<QWidget*>(m_main) : static_cast<QWidget*>(this), shownTitle(), reason);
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
  // By the controller, not the algorithm's address: both may be gone by then, and the address reused.
  QPointer<MainWindowBase> main(m_main);
  QPointer<DefaultAlgorithmController> self(this);
  QMetaObject::invokeMethod(
      m_main, [main, self] { if (main && self && self->algorithm()) main->closeAlgorithm(self->algorithm()); },
      Qt::QueuedConnection);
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
