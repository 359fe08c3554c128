#pragma once
// An exact CPU operator from a dense matrix M: apply gives M * vec(x), applyAdjoint M^T * vec(y). Elements
// are numbered image after image, ((z*h + y)*w + x)*c + ch inside an image (the numbering of
// extractApplyMatrix). Values are stored values in float arithmetic; integer outputs are truncated toward
// zero. An unselected input image takes its columns but contributes zero; an unselected output image is
// left unchanged (subset containers share images between frames). The matrix is borrowed and shared by clones: it must outlive the operator.
// Sets whose element counts do not match the matrix, empty sets and images with an intensity shift or
// scale give WrongInput. The test operator of the solvers. Tests: tests/reconstruction/MatrixLinearOperatorTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

#include <Eigen/Core>

namespace Tessarin::CT {

class MatrixLinearOperator : public LinearOperatorEvalInputExpr<true> {
public:
  MatrixLinearOperator(SharedImageSet const& domain, SharedImageSet const& range, Eigen::MatrixXf const& matrix);

  using LinearOperatorEvalInputExpr<true>::apply;
  using LinearOperatorEvalInputExpr<true>::applyAdjoint;
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override;
  std::unique_ptr<LinearOperator> clone() const override;

  Eigen::MatrixXf const& matrix() const { return *m_matrix; }

private:
  Status multiply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                  bool transposed) const;

  Eigen::MatrixXf const* m_matrix;
};

}  // namespace Tessarin::CT
