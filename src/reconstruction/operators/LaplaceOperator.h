#pragma once
// The discrete Laplacian, per image and axis the second difference with the edge pixel standing in for a
// missing neighbour (a Neumann border, so the operator is symmetric and its own adjoint):
//   (L u)(p) = sum_d ((u(p + e_d) - 2 u(p)) + u(p - e_d)),   axes d < ImageDescriptor::dimension().
// Images the input selection leaves out are not written. Output expressions follow
// reconstruction/OutputExpression.h. Status 2 with an error line in "CT.LaplaceOperator" for different image
// counts, images of different extents or channel counts and dimensions outside 1..3. The generalized
// backprojection's "Laplace" filter. Tests: tests/reconstruction/LaplaceOperatorTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

namespace Tessarin::CT {

class LaplaceOperator : public LinearOperatorEvalInputExpr<true> {
public:
  explicit LaplaceOperator(SharedImageSet const& images) : LinearOperatorEvalInputExpr<true>(&images, &images) {}

  using LinearOperatorEvalInputExpr<true>::apply;
  using LinearOperatorEvalInputExpr<true>::applyAdjoint;

  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return apply(in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override;
};

}  // namespace Tessarin::CT
