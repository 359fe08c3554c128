#include "reconstruction/ProblemTraits.h"

#include "reconstruction/LeastSquaresProblem.h"

namespace Tessarin::CT::detail {

bool noRegTermEnabled(OptimizationProblem const& problem) {
  for (auto const& e : problem.regTerms())
    if (e.enabled) return false;
  return true;
}

bool solvesDataTermAlone(OptimizationProblem const& problem) {
  // An isotropic TV entry is taken over by the ASD-POCS steps, which switch it off for the data steps.
  return (hasLinearGradient(problem) && noRegTermEnabled(problem)) || isIsotropicTV(problem);
}

bool providesHessian(OptimizationProblem const& problem) {
  Functional const* d = problem.dataTermPtr();
  if (!d || !d->hasHessian()) return false;
  for (auto const& e : problem.regTerms())
    if (e.enabled && (!e.term || !e.term->hasHessian())) return false;
  return true;
}

LinearResidual const* operatorResidual(OptimizationProblem const& problem) {
  Functional const* d = problem.dataTermPtr();
  LinearResidual const* r = d ? d->residual() : nullptr;
  if (!r || !r->A() || !r->b()) return nullptr;
  return r;
}

}  // namespace Tessarin::CT::detail
