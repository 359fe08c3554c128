#pragma once
// Ready-made problems and the tests solvers use to choose what they can solve.
//   LeastSquaresProblem: minimise 1/2 ||A x - p||^2, no regularisation.
//   LeastSquaresIsotropicTV: 1/2 ||A x - p||^2 + 0.01 TV(x), one enabled IsotropicTV entry.
//   DummyDevelopmentProblem: the same terms under a type of its own (rejected by hasLinearGradient).
// Tests: tests/reconstruction/OptimizationProblemTest.
#include "reconstruction/L2Pow2.h"
#include "reconstruction/OptimizationProblem.h"

namespace Tessarin::CT {

class LeastSquaresProblem : public OptimizationProblem {
public:
  LeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p)
      : OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &p), {}) {}
};

class LeastSquaresIsotropicTV : public OptimizationProblem {
public:
  LeastSquaresIsotropicTV(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p);
};

class DummyDevelopmentProblem : public OptimizationProblem {
public:
  DummyDevelopmentProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p)
      : OptimizationProblem(x, std::make_unique<L2Pow2>(std::move(A), &p), {}) {}
};

namespace detail {
/// Whether the gradient is linear in x: the data term and every enabled entry are squared L2 terms (and the
/// problem is not a DummyDevelopmentProblem).
bool hasLinearGradient(OptimizationProblem const& problem);
/// Whether the problem is a squared L2 data term plus exactly one IsotropicTV entry (enabled or not).
bool isIsotropicTV(OptimizationProblem const& problem);
}  // namespace detail

}  // namespace Tessarin::CT
