#pragma once
// The optimisation dialog: the parameters an optimiser works on (one check box each: selected or kept
// fixed), its evaluation budget, a Run button and a list of study results (parameter vectors with their
// cost, e.g. from a parameter sweep). The dialog does not optimise by itself: Run tells signalRun and the
// owner runs its algorithm; a click on a study result tells signalSelectResult, and the owner usually asks
// evaluateStudyResult to put that vector into the cost function. Tests: tests/sdk/Widgets/OptimizationDialogTest.cpp.
#include <QWidget>

#include <Eigen/Core>

#include <memory>
#include <vector>

#include "Core/Signal.h"
#include "Widgets/IntegerSpinBox.h"

class QCheckBox;
class QFormLayout;
class QListWidget;
class QPushButton;

namespace Tessarin {

class Optimizer;

class OptimizationDialog : public QWidget {
public:
  explicit OptimizationDialog(QWidget* parent = nullptr);
  ~OptimizationDialog() override;

  /// Whether the owner refreshes its views after every evaluation of a run (read by the owner).
  void setAlwaysUpdateGUI(bool on) { m_alwaysUpdateGUI = on; }
  bool alwaysUpdateGUI() const { return m_alwaysUpdateGUI; }

  /// A parameter row, checked (selected) until an optimiser says otherwise. `startNewList` first removes
  /// every row, so a list is given as (first, true), (second, false), ...; a name already listed keeps its
  /// row. `editable`: the user may change the row's check box.
  void addParameter(QString const& name, bool startNewList, bool editable);
  /// The six rigid pose parameters ("tx", "ty", "tz", "rx", "ry", "rz").
  void addRigidParameters(bool startNewList);
  void clearParameters();
  QStringList parameterNames() const;
  std::vector<bool> parameterSelection() const;

  /// The check boxes take the optimiser's selection when their count equals its dimension.
  void setOptimizer(std::shared_ptr<Optimizer> optimizer);
  std::shared_ptr<Optimizer> optimizer() const { return m_optimizer; }
  /// The dialog's optimiser, made (over the listed parameters) only when it has none, with the dialog's
  /// budget written into it; `applySelection` also writes the check boxes into its selection when their
  /// count equals its dimension. Null when there is neither an optimiser nor a parameter.
  std::shared_ptr<Optimizer> createOptimizer(bool applySelection);

  void addStudyResult(Eigen::VectorXd const& x, double cost);
  void clearStudyResults();
  int studyResultCount() const { return int(m_results.size()); }
  /// Puts study result k into the optimiser's cost function (one evaluation); false without one.
  bool evaluateStudyResult(int k);

  /// The Run button and a click on study result k.
  void run() { signalRun.emitSignal(); }
  void selectResult(int k) { signalSelectResult.emitSignal(k); }

  QPushButton* runButton() const { return m_runButton; }
  IntegerSpinBox* maxEvalBox() const { return m_maxEval; }
  QListWidget* resultList() const { return m_resultList; }
  QCheckBox* parameterBox(QString const& name) const;

  Signal<> signalRun;
  Signal<int> signalSelectResult;

private:
  struct Row {
    QString name;
    QCheckBox* box;
  };
  std::vector<Row> m_rows;
  std::vector<std::pair<Eigen::VectorXd, double>> m_results;
  std::shared_ptr<Optimizer> m_optimizer;
  bool m_alwaysUpdateGUI = false;
  QFormLayout* m_form;
  IntegerSpinBox* m_maxEval;
  QPushButton* m_runButton;
  QListWidget* m_resultList;
};

}  // namespace Tessarin
