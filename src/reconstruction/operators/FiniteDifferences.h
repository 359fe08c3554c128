#pragma once
// The discrete gradient D of a set of scalar images and its exact transpose. apply writes forward
// differences, one channel per image axis (channel 0 along x, 1 along y, 2 along z):
//   (D u)_d(p) = u(p + e_d) - u(p),   u = 0 outside the image (so -u(p) on the last voxel along d);
// applyAdjoint writes the negative divergence from backward differences:
//   (D^T g)(p) = sum_d g_d(p - e_d) - g_d(p),   g = 0 outside the image.
// The number of axes D of an image is ImageDescriptor::dimension(). apply skips an image selected in
// neither set and zero-fills one selected in only one; applyAdjoint zero-fills every image not selected in
// both. Output expressions follow reconstruction/OutputExpression.h. Wrong inputs give status 2 with an
// error line in "CT.FiniteDifferences": different image counts, empty sets, a channel count that does not
// fit the dimension, images of different extents, input of several channels, dimensions outside 1..3.
// The range holds float images (integer differences would wrap or clip), or the domain's floating-point
// type. The linear part of the total-variation terms. Tests: tests/reconstruction/FiniteDifferencesTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

namespace Tessarin::CT {

class FiniteDifferences : public LinearOperatorEvalInputExpr<true> {
public:
  explicit FiniteDifferences(SharedImageSet const& domain) : LinearOperatorEvalInputExpr<true>(&domain, nullptr) {}

  using LinearOperatorEvalInputExpr<true>::apply;
  using LinearOperatorEvalInputExpr<true>::applyAdjoint;

  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override;
  std::unique_ptr<LinearOperator> clone() const override;
  std::unique_ptr<SharedImageSet> createRangeSis() const override;

  /// Channels of the gradient of an image: 3 with more than one slice, else 2 with more than one row, else 1.
  static int gradientChannels(ImageDescriptor const& d);
};

}  // namespace Tessarin::CT
