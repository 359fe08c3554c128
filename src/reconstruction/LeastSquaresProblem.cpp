/*
 * Builds the total-variation problem and classifies problems by the concrete types of their terms,
 * found with dynamic_cast.
 */
#include "reconstruction/LeastSquaresProblem.h"

#include "reconstruction/IsotropicTV.h"

namespace Tessarin::CT {

namespace {

std::list<OptimizationProblem::RegTermOwning> isotropicTVEntry(SharedImageSet const& x) {
  std::list<OptimizationProblem::RegTermOwning> entries;
  // The entry owns its term through a unique_ptr and cannot be copied, so it is moved into the
  // list rather than given in a braced initialiser.
  entries.push_back({0.01f, std::make_unique<IsotropicTV>(x)});
  return entries;
}

}  // namespace

LeastSquaresIsotropicTV::LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p)
    : OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &p), isotropicTVEntry(x)) {}

}  // namespace Tessarin::CT

namespace Tessarin::CT::detail {

bool hasLinearGradient(OptimizationProblem const& problem) {
  if (dynamic_cast<DummyDevelopmentProblem const*>(&problem)) return false;
  bool linear = problem.dataTermPtr() && dynamic_cast<L2Pow2 const*>(problem.dataTermPtr());
  for (auto const& e : problem.regTerms()) {
    if (!linear) break;
    // Disabled entries are passed over: a least-squares problem whose one TV entry is switched off
    // counts as linear here, and also passes isIsotropicTV, which does not look at the flag.
    if (e.enabled) linear = dynamic_cast<L2Pow2 const*>(e.term) != nullptr;
  }
  return linear;
}

bool isIsotropicTV(OptimizationProblem const& problem) {
  // A null data term casts to null and gives false.
  if (!dynamic_cast<L2Pow2 const*>(problem.dataTermPtr()) || problem.regTerms().size() != 1) return false;
  return dynamic_cast<IsotropicTV const*>(problem.regTerms().front().term) != nullptr;
}

}  // namespace Tessarin::CT::detail
