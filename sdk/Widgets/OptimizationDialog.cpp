/*
 * Holds parameter rows, an evaluation budget and study results, and carries them to and from a
 * shared Optimizer. setOptimizer copies budget and selection into the widgets; createOptimizer
 * writes them back, making an optimiser from the rows if none is set. Rows are matched to the
 * optimiser's parameters by position, so their order matters. Study results live in m_results and
 * in the list widget, under the same index.
 */
#include "Widgets/OptimizationDialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Optimizer.h"
#include "Lib/OptimizerNL.h"
#include "Widgets/IntegerSpinBox.h"

namespace Tessarin {

OptimizationDialog::OptimizationDialog(QWidget* parent) : QWidget(parent, Qt::Tool) {
  setObjectName("OptimizationDialog");
  setWindowTitle(tr("Optimization"));
  auto* top = new QVBoxLayout(this);
  auto* params = new QGroupBox(tr("Parameters"), this);
  m_form = new QFormLayout(params);
  top->addWidget(params);
  m_maxEval = new IntegerSpinBox(this);
  m_maxEval->setObjectName("maxEval");
  m_maxEval->setRange(0, 1000000);
  m_maxEval->setValue(500);
  auto* budget = new QFormLayout;
  budget->addRow(tr("Evaluations at most"), m_maxEval);
  top->addLayout(budget);
  m_runButton = new QPushButton(tr("Run"), this);
  m_runButton->setObjectName("run");
  top->addWidget(m_runButton);
  m_resultList = new QListWidget(this);
  m_resultList->setObjectName("studyResults");
  top->addWidget(m_resultList);
  connect(m_runButton, &QPushButton::clicked, this, [this] { run(); });
  // The row is -1 when the list has no current item, as after clearing, and no result is selected
  // then.
  connect(m_resultList, &QListWidget::currentRowChanged, this, [this](int row) {
    if (row >= 0) selectResult(row);
  });
}

OptimizationDialog::~OptimizationDialog() = default;

void OptimizationDialog::addParameter(QString const& name, bool startNewList, bool editable) {
  if (startNewList) clearParameters();
  for (Row& r : m_rows)
    if (r.name == name) {
      // A known name keeps its box and its check mark; nothing but the right to edit it changes.
      r.box->setEnabled(editable);
      return;
    }
  auto* box = new QCheckBox(this);
  box->setObjectName(name);
  box->setChecked(true);
  box->setEnabled(editable);
  m_form->addRow(name, box);
  m_rows.push_back({name, box});
}

void OptimizationDialog::addRigidParameters(bool startNewList) {
  // Just the first call may start a new list: passing true for ty as well would remove the tx row.
  bool first = startNewList;
  for (char const* n : {"tx", "ty", "tz", "rx", "ry", "rz"}) {
    addParameter(n, first, true);
    first = false;
  }
}

void OptimizationDialog::clearParameters() {
  while (m_form->rowCount() > 0) m_form->removeRow(0);
  // removeRow deleted the check boxes, so the pointers in m_rows must go with them.
  m_rows.clear();
}

QStringList OptimizationDialog::parameterNames() const {
  QStringList out;
  for (Row const& r : m_rows) out << r.name;
  return out;
}

std::vector<bool> OptimizationDialog::parameterSelection() const {
  std::vector<bool> out;
  for (Row const& r : m_rows) out.push_back(r.box->isChecked());
  return out;
}

QCheckBox* OptimizationDialog::parameterBox(QString const& name) const {
  for (Row const& r : m_rows)
    if (r.name == name) return r.box;
  return nullptr;
}

void OptimizationDialog::setOptimizer(std::shared_ptr<Optimizer> optimizer) {
  m_optimizer = std::move(optimizer);
  // Null drops the optimiser but leaves the widgets as they are.
  if (!m_optimizer) return;
  m_maxEval->setValue(m_optimizer->maxEval.value());
  std::vector<bool> const& sel = m_optimizer->selection();
  if (sel.size() == m_rows.size())
    for (std::size_t i = 0; i < sel.size(); ++i) m_rows[i].box->setChecked(sel[i]);
}

std::shared_ptr<Optimizer> OptimizationDialog::createOptimizer(bool applySelection) {
  if (!m_optimizer) {
    if (m_rows.empty()) return nullptr;
    std::vector<std::string> names;
    for (Row const& r : m_rows) names.push_back(r.name.toStdString());
    m_optimizer = std::make_shared<OptimizerNL>(int(names.size()), OptimizerNL::kDefaultAlgorithm, nullptr, names);
  }
  m_optimizer->maxEval = m_maxEval->value();
  // An optimiser made earlier keeps its dimension: after a seventh row joins six, 7 differs from 6
  // and the selection stays as it was.
  if (applySelection && int(m_rows.size()) == m_optimizer->dimension()) m_optimizer->setSelection(parameterSelection());
  return m_optimizer;
}

void OptimizationDialog::addStudyResult(Eigen::VectorXd const& x, double cost) {
  m_results.emplace_back(x, cost);
  // The size is read after the append, so result k = 0 is shown as number 1.
  m_resultList->addItem(QString("%1: %2").arg(m_results.size()).arg(cost));
}

void OptimizationDialog::clearStudyResults() {
  m_results.clear();
  m_resultList->clear();
}

bool OptimizationDialog::evaluateStudyResult(int k) {
  if (k < 0 || k >= studyResultCount() || !m_optimizer || !m_optimizer->costFunction()) return false;
  // A copy, because evaluate gets a plain pointer into x and the stored result should stay
  // unchanged.
  Eigen::VectorXd x = m_results[std::size_t(k)].first;
  if (x.size() != m_optimizer->dimension()) {
    Log::warn("Widgets.OptimizationDialog", "Study result {} has {} values, the optimizer {}", k, x.size(),
              m_optimizer->dimension());
    return false;
  }
  m_optimizer->costFunction()->evaluate(int(x.size()), x.data(), nullptr);
  return true;
}

}  // namespace Tessarin
