#pragma once
// Ordered-subsets separable quadratic surrogates. With D = H 1, the problem's Hessian applied to a volume
// of ones (once per solve), every subset S of projection frames takes the step
//   x <- x - divideIfNotZero(lambda g_S + sum_i f_i grad R_i(x), D),   lambda = N / |S|,
// where g_S is the data term's gradient over the frames of S and the regularisation gradients enter at
// their own weight (only the data term is estimated from a subset). Voxels with D = 0 keep their value.
// Accepts every problem that is not a DummyDevelopmentProblem and whose data term and enabled entries
// provide a Hessian. Logs nothing of its own: statuses of the Hessian and gradient calls are returned.
// Tests: tests/reconstruction/IterativeSolversTest.
#include "reconstruction/IterativeSolver.h"

namespace Tessarin::CT {

class SQS : public IterativeOSSolver {
public:
  explicit SQS(OptimizationProblem& problem) : IterativeOSSolver(problem) {}

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 0.0f; }

protected:
  Status solveImpl(Progress* progress) override;
};

}  // namespace Tessarin::CT
