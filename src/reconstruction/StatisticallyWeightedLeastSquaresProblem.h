#pragma once
// Minimise f(x) = 1/2 sum exp(-p) (A x - p)^2 over every pixel and channel of the projections p: each
// log-projection reading is weighted by the transmitted fraction it stands for, so rays that lost much
// intensity (noisier counts) count less. No regularisation; the data term is a WeightedL2Pow2, not an
// L2Pow2, so of the solvers only SQS accepts the problem. Takes ownership of A; x and p are borrowed and
// must outlive the problem (p is read afresh as data and weight at every evaluation).
// Tests: tests/reconstruction/WeightedLeastSquaresTest.
#include "reconstruction/OptimizationProblem.h"
#include "reconstruction/WeightedL2Pow2.h"

namespace Tessarin::CT {

class StatisticallyWeightedLeastSquaresProblem : public OptimizationProblem {
public:
  StatisticallyWeightedLeastSquaresProblem(SharedImageSet& x, std::unique_ptr<LinearOperator> A, SharedImageSet& p);
};

}  // namespace Tessarin::CT
