/*
 * Does the bookkeeping around a search method that a subclass supplies as run. execute reduces the
 * start point to its selected values and hands run a function that expands them again, calls the
 * cost, applies the sign, remembers the best point and raises the stop flag. The result comes from
 * that record, not from what run leaves in its vector.
 */
#include "Lib/Optimizer.h"

#include "Core/Log.h"
#include "Lib/Progress.h"

#include <cmath>
#include <limits>
#include <memory>

namespace Tessarin {

Optimizer::Optimizer(int dimension, CostFunction* cost, std::vector<std::string> names)
    : m_names(std::move(names)), m_cost(cost) {
  // The members are built without an owner, so they are attached to this object here.
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{&maxEval, &relTolX, &relTolF, &initialStep, &minimize})
    registerParameter(p);
  setDimension(dimension);
}

Optimizer::~Optimizer() = default;

// Existing names are kept up to the new size, but any earlier selection is lost, so setSelection
// has to come afterwards.
void Optimizer::setDimension(int n) {
  m_dimension = std::max(0, n);
  m_selection.assign(std::size_t(m_dimension), true);
  m_names.resize(std::size_t(m_dimension));
  for (int i = 0; i < m_dimension; ++i)
    if (m_names[std::size_t(i)].empty()) m_names[std::size_t(i)] = "x_" + std::to_string(i);
}

bool Optimizer::setSelection(std::vector<bool> const& selection) {
  if (int(selection.size()) != m_dimension) {
    Log::error("Optimizer", "A selection of {} flags for {} parameters is refused", selection.size(), m_dimension);
    return false;
  }
  m_selection = selection;
  return true;
}

int Optimizer::selectedCount() const {
  int n = 0;
  for (bool b : m_selection) n += b ? 1 : 0;
  return n;
}

void Optimizer::setParamNames(std::vector<std::string> names) {
  m_names = std::move(names);
  // Fills in missing names, and thereby also selects all parameters again.
  setDimension(m_dimension);
}

double Optimizer::execute(Eigen::VectorXd& x) {
  m_evaluations = 0;
  m_stop = false;
  // Set up front so that the early returns report a failure with NaN costs.
  m_runStatus = Failed;
  double const nan = std::numeric_limits<double>::quiet_NaN();
  m_firstCost = m_bestCost = nan;
  if (!m_cost) {
    Log::error("Optimizer", "No cost function to optimise");
    return nan;
  }
  if (x.size() != m_dimension) {
    Log::error("Optimizer", "A start point of {} values for {} parameters", x.size(), m_dimension);
    return nan;
  }
  std::vector<int> free;
  for (int i = 0; i < m_dimension; ++i)
    if (m_selection[std::size_t(i)]) free.push_back(i);

  double const sign = minimize.value() ? 1.0 : -1.0;
  int const limit = maxEval.value();
  std::unique_ptr<Progress::Task> task;
  if (m_progress) task = std::make_unique<Progress::Task>(m_progress, std::max(limit, 1), m_progressText);

  Eigen::VectorXd full = x, best = x;
  double bestSigned = std::numeric_limits<double>::infinity();
  auto evaluateFull = [&](Eigen::VectorXd const& point) {
    double c = m_cost->evaluate(m_dimension, point.data(), nullptr);
    ++m_evaluations;
    double s = sign * c;
    if (m_evaluations == 1) m_firstCost = c;
    // The comparison uses the signed cost while the plain one is stored. When maximising, costs 3
    // and then 5 become -3 and -5, so 5 is kept.
    if (s < bestSigned) {  // a NaN cost is never the best
      bestSigned = s;
      best = point;
      m_bestCost = c;
    }
    if (task) {
      task->setCurrentStep(std::min(m_evaluations, std::max(limit, 1)));
      if (task->wasCanceled()) m_stop = true;
    }
    if (limit > 0 && m_evaluations >= limit) m_stop = true;
    // The method sees a NaN cost as the worst possible value.
    return std::isnan(s) ? std::numeric_limits<double>::infinity() : s;
  };

  if (free.empty()) {
    evaluateFull(full);
    m_runStatus = Converged;
    return m_bestCost;
  }
  Eigen::VectorXd y(Eigen::Index(free.size()));
  for (std::size_t j = 0; j < free.size(); ++j) y[Eigen::Index(j)] = x[free[j]];
  // full starts as a copy of x and only selected entries are overwritten. With parameters 0 and 2
  // of three selected, v[1] goes to full[2] and full[1] keeps its start value.
  auto reduced = [&](Eigen::VectorXd const& v) {
    for (std::size_t j = 0; j < free.size(); ++j) full[free[j]] = v[Eigen::Index(j)];
    return evaluateFull(full);
  };
  RunStatus s = Failed;
  try {
    s = run(reduced, y);
  } catch (std::exception const& e) {
    // Execution continues below, so the best point found before the exception still reaches x.
    Log::error("Optimizer", "The optimisation failed: {}", e.what());
    s = Failed;
  }
  // Cancellation outranks every other status, and reaching the limit replaces even a converged
  // result, but not a failure.
  if (task && task->wasCanceled()) s = Cancelled;
  else if (s != Failed && limit > 0 && m_evaluations >= limit) s = EvaluationLimit;
  m_runStatus = s;
  if (m_evaluations > 0) x = best;
  return m_bestCost;
}

}  // namespace Tessarin
