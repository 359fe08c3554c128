/*
 * Implements the run step of Optimizer with NLopt's derivative-free methods. NLopt calls a plain
 * function with a data pointer, so a Call record carries the cost function and the stop test to
 * it. Sign, best point and evaluation count stay with the base class.
 */
#include "Lib/OptimizerNL.h"

#include "Core/Log.h"

#include <nlopt.h>

#include <cmath>
#include <cstring>

namespace Tessarin {

namespace {

// Lives on the stack of run for the duration of nlopt_optimize. The stop test is a function
// pointer because Optimizer::stop is protected and objective is a free function.
struct Call {
  std::function<double(Eigen::VectorXd const&)> const* f;
  Eigen::VectorXd point;
  bool (*stop)(void const*);
  void const* owner;
  nlopt_opt opt;
};

double objective(unsigned n, double const* x, double* grad, void* data) {
  auto* c = static_cast<Call*>(data);
  if (grad) std::memset(grad, 0, sizeof(double) * n);
  c->point = Eigen::Map<Eigen::VectorXd const>(x, Eigen::Index(n));
  double v = (*c->f)(c->point);
  // Tested after the evaluation, since that is what raises the flag; NLopt then ends with
  // NLOPT_FORCED_STOP.
  if (c->stop(c->owner)) nlopt_force_stop(c->opt);
  return v;
}

}  // namespace

OptimizerNL::OptimizerNL(int dimension, int algorithm, CostFunction* cost, std::vector<std::string> names)
    : Optimizer(dimension, cost, std::move(names)), m_algorithm(algorithm) {}

std::string OptimizerNL::algorithmName() const {
  if (m_algorithm < 0 || m_algorithm >= NLOPT_NUM_ALGORITHMS) return {};
  char const* s = nlopt_algorithm_to_string(nlopt_algorithm(m_algorithm));
  return s ? s : "";
}

Optimizer::RunStatus OptimizerNL::run(std::function<double(Eigen::VectorXd const&)> const& f, Eigen::VectorXd& y) {
  std::string name = algorithmName();
  // The second letter of NLopt's identifiers tells whether a method needs gradients: LN_COBYLA
  // passes, LD_MMA is refused. An algorithm number out of range gives an empty name and is refused
  // too.
  if (name.size() < 2 || name[1] != 'N') {
    Log::error("Optimizer", "Algorithm {} is not a derivative-free method of NLopt", m_algorithm);
    return Failed;
  }
  unsigned const n = unsigned(y.size());
  nlopt_opt opt = nlopt_create(nlopt_algorithm(m_algorithm), n);
  if (!opt) {
    Log::error("Optimizer", "NLopt cannot create method {} for {} parameters", name, n);
    return Failed;
  }
  Call call{&f, Eigen::VectorXd(), [](void const* o) { return static_cast<OptimizerNL const*>(o)->stop(); }, this, opt};
  // Minimising is right for both directions, because f already negates the cost when maximising.
  nlopt_set_min_objective(opt, objective, &call);
  nlopt_set_xtol_rel(opt, relTolX.value());
  nlopt_set_ftol_rel(opt, relTolF.value());
  if (maxEval.value() > 0) nlopt_set_maxeval(opt, maxEval.value());
  // One step per selected parameter; a setting of zero or less falls back to 0.01.
  std::vector<double> step(n, initialStep.value() > 0 ? initialStep.value() : 0.01);
  nlopt_set_initial_step(opt, step.data());
  double best = 0.0;
  nlopt_result r = nlopt_optimize(opt, y.data(), &best);
  nlopt_destroy(opt);
  // The flag covers both cancellation and the limit; execute corrects the status to Cancelled when
  // the task was cancelled.
  if (r == NLOPT_FORCED_STOP) return stop() ? EvaluationLimit : Cancelled;
  if (r == NLOPT_MAXEVAL_REACHED || r == NLOPT_MAXTIME_REACHED) return EvaluationLimit;
  if (r == NLOPT_ROUNDOFF_LIMITED) return Converged;  // the best point is as good as the arithmetic allows
  // Forced stop and limited roundoff are negative codes as well, so they must be handled before
  // this test.
  if (r < 0) {
    Log::warn("Optimizer", "NLopt ended with code {} ({})", int(r), name);
    return Failed;
  }
  return Converged;
}

}  // namespace Tessarin
