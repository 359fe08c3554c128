#pragma once
// Minimisation of a cost function of n real parameters, of which a selection may change: the others keep
// their start values. `execute(x)` starts at x and leaves the best point found in x.
//
// Settings (parameters of the Configurable, written under the optimiser's block):
//   "maxEval" (int, 500)          evaluations at most (0: no limit)
//   "relTolX" (double, 1e-4)      stop when a step changes every selected parameter by less than this fraction
//   "relTolF" (double, 1e-8)      stop when a step changes the cost by less than this fraction
//   "initialStep" (double, 0.01)  first step of each selected parameter (absolute)
//   "minimize" (bool, true)       false maximises
// The cost function is any CostFunction (an algorithm, a lambda through FunctionCost); gradients are not
// asked for by the derivative-free methods. Tests: tests/sdk/Lib/OptimizerTest.
#include "Core/Configurable.h"
#include "Core/Parameter.h"

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

namespace Tessarin {

class Progress;

/// What an optimiser minimises: the cost at the n values x; g (may be null) receives the gradient when the
/// function can give one.
class CostFunction {
public:
  virtual ~CostFunction() = default;
  virtual double evaluate(int n, double const* x, double* g) = 0;
};

/// A cost function from a callable.
class FunctionCost : public CostFunction {
public:
  explicit FunctionCost(std::function<double(int, double const*, double*)> f) : m_f(std::move(f)) {}
  double evaluate(int n, double const* x, double* g) override { return m_f(n, x, g); }

private:
  std::function<double(int, double const*, double*)> m_f;
};

class Optimizer : public Configurable {
public:
  /// Status of the last run.
  enum RunStatus : int { NotRun = -1, Converged = 0, EvaluationLimit = 1, Cancelled = 2, Failed = 3 };

  Optimizer(int dimension, CostFunction* cost, std::vector<std::string> names);
  ~Optimizer() override;

  /// The number of parameters; the selection becomes all selected and missing names are "x_<i>".
  void setDimension(int n);
  int dimension() const { return m_dimension; }
  /// One flag per parameter; a selection of another size is refused (false, logged).
  bool setSelection(std::vector<bool> const& selection);
  std::vector<bool> const& selection() const { return m_selection; }
  int selectedCount() const;
  void setParamNames(std::vector<std::string> names);
  std::vector<std::string> const& paramNames() const { return m_names; }
  void setCostFunction(CostFunction* cost) { m_cost = cost; }
  CostFunction* costFunction() const { return m_cost; }
  /// Progress of a run: one step per evaluation up to "maxEval", cancellation ends the run.
  void setProgress(Progress* progress) { m_progress = progress; }
  void setProgressText(std::string text) { m_progressText = std::move(text); }
  std::string const& progressText() const { return m_progressText; }

  /// Minimises from x (of `dimension` values) and leaves the best point in x; returns its cost (NaN when
  /// nothing could be evaluated). Unselected values are never changed.
  double execute(Eigen::VectorXd& x);

  RunStatus runStatus() const { return m_runStatus; }
  int evaluations() const { return m_evaluations; }
  /// The cost at the start point and at the result of the last run.
  double firstCost() const { return m_firstCost; }
  double bestCost() const { return m_bestCost; }

  Parameter<int> maxEval{"maxEval", 500};
  Parameter<double> relTolX{"relTolX", 1e-4};
  Parameter<double> relTolF{"relTolF", 1e-8};
  Parameter<double> initialStep{"initialStep", 0.01};
  Parameter<bool> minimize{"minimize", true};

protected:
  /// The method: minimise `f` over the selected parameters (the reduced vector y) from y; leave the best
  /// in y. `f` already applies the sign, counts evaluations and reports cancellation by returning false
  /// through `stop()`.
  virtual RunStatus run(std::function<double(Eigen::VectorXd const&)> const& f, Eigen::VectorXd& y) = 0;
  /// True once the run must stop (cancelled or out of evaluations).
  bool stop() const { return m_stop; }

private:
  int m_dimension = 0;
  std::vector<bool> m_selection;
  std::vector<std::string> m_names;
  CostFunction* m_cost = nullptr;
  Progress* m_progress = nullptr;
  std::string m_progressText = "Optimizing...";
  RunStatus m_runStatus = NotRun;
  int m_evaluations = 0;
  double m_firstCost = 0.0, m_bestCost = 0.0;
  bool m_stop = false;
};

}  // namespace Tessarin
