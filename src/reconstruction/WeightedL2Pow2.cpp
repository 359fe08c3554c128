/*
 * Evaluates the cost sum and the gradient product of the exp(-p) weight as ImageMath expressions
 * over the residual, and holds the float check that the class runs before calling either of them.
 */
#include "reconstruction/WeightedL2Pow2.h"

#include "reconstruction/solvers/OSSolverSupport.h"

namespace Tessarin::CT::detail {

Status checkFloatWeights(SharedImageSet const* p) { return requireFloatFrames(p, "CT.Functional"); }

Eigen::VectorXd weightedSquareSum(ExpNegWeight const& w, SharedImageSet const& r) {
  return (w * ImageMath::pow2(ImageMath::Array<SharedImageSet const>(r))).sum();
}

bool weightedProduct(ExpNegWeight const& w, SharedImageSet const& r, SharedImageSet& g) {
  ImageMath::Array<SharedImageSet> gl(g);
  return gl.assign(w * ImageMath::Array<SharedImageSet const>(r));
}

}  // namespace Tessarin::CT::detail
