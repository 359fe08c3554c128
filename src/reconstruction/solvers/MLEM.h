#pragma once
// Ordered-subsets maximum-likelihood expectation maximisation. With the sensitivity S = A^T 1 (once per
// solve), every subset of projection frames takes the multiplicative step
//   x <- x where S = 0, else ((c x) A_S^T divideIfNotZero(b_S, A_S x)) / S,   c = N / |subset|,
// N the number of projection frames taking part. The ratio is formed in the forward projection's output
// expression and the update in the back projection's update expression. Starts from 1 (a voxel at 0 stays
// 0); x stays non-negative for non-negative data and operator. Accepts least-squares problems whose
// regularisation entries are all disabled. Failures are logged in "CT.Solver.MLEM" and the failing
// operator's status returned. Tests: tests/reconstruction/IterativeSolversTest.
#include "reconstruction/IterativeSolver.h"

namespace Tessarin::CT {

class MLEM : public IterativeOSSolver {
public:
  explicit MLEM(OptimizationProblem& problem) : IterativeOSSolver(problem) {}

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 1.0f; }

protected:
  Status solveImpl(Progress* progress) override;
};

}  // namespace Tessarin::CT
