#include "reconstruction/LeastSquaresProblem.h"

namespace Tessarin::CT::detail {

bool hasLinearGradient(OptimizationProblem const& problem) {
  if (dynamic_cast<DummyDevelopmentProblem const*>(&problem)) return false;
  bool linear = problem.dataTermPtr() && dynamic_cast<L2Pow2 const*>(problem.dataTermPtr());
  for (auto const& e : problem.regTerms()) {
    if (!linear) break;
    if (e.enabled) linear = dynamic_cast<L2Pow2 const*>(e.term) != nullptr;
  }
  return linear;
}

}  // namespace Tessarin::CT::detail
