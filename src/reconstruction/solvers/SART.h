#pragma once
// Ordered-subsets simultaneous algebraic reconstruction. With C = A^T 1 (column sums, once per solve) and
// R = A 1 (row sums, once per solve), every subset S of projection frames takes the step
//   x <- x - lambda * divideIfNotZero(A_S^T divideIfNotZero(A_S x - b_S, R_S), C),  lambda = N / |S|,
// N the number of projection frames. The forward projection writes the normalised residual straight into
// a pooled per-subset container through its output expression, and the back projection writes the update
// into x through its update expression, so no projected or back-projected copy is kept.
// Rays that miss the volume (R = 0) contribute nothing; voxels no ray reaches (C = 0) keep their value.
// Accepts least-squares problems whose regularisation entries are all disabled. Failures are logged in
// "CT.Solver.SART" and the failing operator's status is returned; x's and the projections' frame
// selections are back as they were on every path. Tests: tests/reconstruction/IterativeSolversTest.
#include "reconstruction/IterativeSolver.h"

namespace Tessarin::CT {

class SART : public IterativeOSSolver {
public:
  explicit SART(OptimizationProblem& problem) : IterativeOSSolver(problem) {}

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 0.0f; }

protected:
  Status solveImpl(Progress* progress) override;
};

}  // namespace Tessarin::CT
