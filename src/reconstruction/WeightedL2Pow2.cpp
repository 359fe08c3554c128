#include "reconstruction/WeightedL2Pow2.h"

#include "Lib/PixelType.h"

namespace Tessarin::CT::detail {

Status checkFloatWeights(SharedImageSet const* p) {
  if (!p || p->empty()) {
    Log::error("CT.Functional", "The weighted data term has no projections to weight by");
    return WrongInput;
  }
  for (int i = 0; i < p->size(); ++i) {
    PixelType const t = p->get(i)->descriptor().pixelType();
    if (t != PixelType::Float) {
      Log::error("CT.Functional", "The weighted data term needs float projections; frame {} holds {} pixels", i,
                 pixelTypeName(t));
      return WrongInput;
    }
  }
  return Success;
}

Eigen::VectorXd weightedSquareSum(ExpNegWeight const& w, SharedImageSet const& r) {
  return (w * ImageMath::pow2(ImageMath::Array<SharedImageSet const>(r))).sum();
}

void weightedProduct(ExpNegWeight const& w, SharedImageSet const& r, SharedImageSet& g) {
  ImageMath::Array<SharedImageSet> gl(g);
  gl = w * ImageMath::Array<SharedImageSet const>(r);
}

}  // namespace Tessarin::CT::detail
