#pragma once
// Conjugate gradients on the normal equations A^T A x = A^T b of an unregularised least-squares problem:
//   r = A^T b - A^T A x,  p = r,  rho = <r, r>;  per iteration
//   q = A^T A p,  alpha = rho / <p, q>,  x += alpha p,  r -= alpha q,  beta = <r, r> / rho,  p = r + beta p.
// Runs "maxIterations" steps with no tolerance test; once rho or <p, q> is 0 (exact convergence, or A p = 0)
// the remaining steps change nothing. The set-up is one adjoint projection from the usual zero start: the
// first step reads r as its p, sums <r, r> with <r, q> in one pass and writes p = (1 + beta) r + alpha beta q.
// Inner products take the first channel's value, so a volume of several channels steps all channels with the
// first channel's alpha and beta. Work sets (three volume-sized, one
// projection-sized that holds A x, then A p) are float and resident on the GPU when a context is current.
// Accepts problems with a squared-L2 data term and no enabled regularisation entry; x must be float.
// Operator failures end the solve with their status (log category "CT.Solver.CG"). Tests: tests/reconstruction/CGTest, bench/CG.cpp.
#include "reconstruction/IterativeSolver.h"

namespace Tessarin::CT {

class CG : public IterativeSolver {
public:
  explicit CG(OptimizationProblem& problem) : IterativeSolver(problem) {}

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 0.0f; }

protected:
  Status solveImpl(Progress* progress) override;
};

}  // namespace Tessarin::CT
