/*
 * Passes the base class x, a weighted data term that takes over A, and an empty list; the one set
 * p serves as weight and as data.
 */
#include "reconstruction/StatisticallyWeightedLeastSquaresProblem.h"

namespace Tessarin::CT {

StatisticallyWeightedLeastSquaresProblem::StatisticallyWeightedLeastSquaresProblem(SharedImageSet& x,
                                                                                   std::unique_ptr<LinearOperator> A,
                                                                                   SharedImageSet& p)
    : OptimizationProblem(x, std::make_unique<WeightedL2Pow2<ExpNegWeight>>(expNegWeight(p), &p, std::move(A), &p),
                          {}) {}

}  // namespace Tessarin::CT
