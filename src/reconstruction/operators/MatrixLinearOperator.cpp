/*
 * Multiplies a dense matrix, or its transpose, with the images of a set laid end to end as one
 * vector. apply and applyAdjoint both go through multiply, which checks element counts and
 * intensity mappings, copies the inputs to float vectors, and sums matrix blocks into one output
 * image at a time. Running row and column offsets tie each image to its block, so image order in
 * the sets matters.
 */
#include "reconstruction/operators/MatrixLinearOperator.h"

#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Log.h"

#include <cmath>

namespace Tessarin::CT {

MatrixLinearOperator::MatrixLinearOperator(SharedImageSet const& domain, SharedImageSet const& range,
                                           Eigen::MatrixXf const& matrix)
    : LinearOperatorEvalInputExpr<true>(&domain, &range), m_matrix(&matrix) {
  m_splitChannelBlocks = true;
}

std::unique_ptr<LinearOperator> MatrixLinearOperator::clone() const {
  return std::make_unique<MatrixLinearOperator>(*this);
}

Status MatrixLinearOperator::apply(SharedImageSet const& in, SharedImageSet& out,
                                   ImageMath::ExprBase const* outExpr) const {
  return multiply(in, out, outExpr, false);
}

Status MatrixLinearOperator::applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                                          ImageMath::ExprBase const* outExpr) const {
  return multiply(in, out, outExpr, true);
}

namespace {

// An image without memory counts as zero elements and so takes up no rows or columns.
Eigen::Index elements(SharedImageSet const& set, int i) {
  MemImage const* m = set.mem(i);
  return m ? static_cast<Eigen::Index>(m->elementCount()) : 0;
}

bool identityMapping(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i) {
    ImageDescriptor const& d = set.get(i)->descriptor();
    if (d.shift() != 0.0 || d.scale() != 1.0) return false;
  }
  return true;
}

}  // namespace

Status MatrixLinearOperator::multiply(SharedImageSet const& in, SharedImageSet& out,
                                      ImageMath::ExprBase const* outExpr, bool transposed) const {
  if (in.empty() || out.empty()) {
    Log::error("CT.LinearOperator", "Matrix operator: {} set without images", in.empty() ? "input" : "output");
    return WrongInput;
  }
  Eigen::Index nIn = 0, nOut = 0;
  for (int j = 0; j < in.size(); ++j) nIn += elements(in, j);
  for (int i = 0; i < out.size(); ++i) nOut += elements(out, i);
  // Dimensions of the matrix as applied: a stored 6x4 matrix maps 4 elements to 6 in apply and 6
  // to 4 in applyAdjoint.
  Eigen::Index const rows = transposed ? m_matrix->cols() : m_matrix->rows();
  Eigen::Index const cols = transposed ? m_matrix->rows() : m_matrix->cols();
  if (nIn != cols || nOut != rows) {
    Log::error("CT.LinearOperator", "Matrix operator: a {}x{} matrix cannot map {} elements to {}", rows, cols, nIn,
               nOut);
    return WrongInput;
  }
  // The product works on stored numbers. With a shift of 1024 a stored 0 would mean -1024, and the
  // result would no longer be the matrix times the values.
  if (!identityMapping(in) || !identityMapping(out)) {
    Log::error("CT.LinearOperator", "Matrix operator: images with an intensity shift or scale are not supported");
    return WrongInput;
  }

  // The whole result is formed in float first; the output expression (if any) then reads it once.
  std::vector<Eigen::VectorXf> inputs(static_cast<std::size_t>(in.size()));
  // All inputs are copied before an output is written, so an image present in both sets is still
  // read with its old pixels.
  for (int j = 0; j < in.size(); ++j) {
    MemImage const* m = in.mem(j);
    Eigen::VectorXf& v = inputs[static_cast<std::size_t>(j)];
    v.resize(elements(in, j));
    for (Eigen::Index k = 0; k < v.size(); ++k) v[k] = static_cast<float>(m->elementAsDouble(static_cast<std::size_t>(k)));
  }
  auto result = outExpr ? detail::cloneContainer(out, PixelType::Float, 0) : nullptr;
  SharedImageSet& target = result ? *result : out;
  Eigen::Index r0 = 0;
  for (int i = 0; i < out.size(); ++i) {
    Eigen::Index const no = elements(out, i);
    Eigen::VectorXf acc = Eigen::VectorXf::Zero(no);
    // An unselected output frame is left alone: in a subset container it shares its image with a
    // selected frame.
    if (!out.selection().isSelected(i, Selection::EmptyIsAll)) {
      // The rows of a skipped image still count: if image 0 has 4 elements and is unselected,
      // image 1 must start at row 4.
      r0 += no;
      continue;
    }
    Eigen::Index c0 = 0;
    for (int j = 0; j < in.size(); ++j) {
      Eigen::Index const ni = inputs[static_cast<std::size_t>(j)].size();
      if (in.selection().isSelected(j, Selection::EmptyIsAll) && no > 0 && ni > 0) {
        // In the stored matrix the adjoint's inputs run along the rows and its outputs along the
        // columns, hence the swapped offsets and sizes. Transposing the ni x no block gives no x
        // ni, which fits the input vector.
        if (transposed) acc += m_matrix->block(c0, r0, ni, no).transpose() * inputs[static_cast<std::size_t>(j)];
        else acc += m_matrix->block(r0, c0, no, ni) * inputs[static_cast<std::size_t>(j)];
      }
      c0 += ni;
    }
    MemImage* t = target.mem(i);
    // Looks at the target's type, so a float temporary keeps its fractions for the output
    // expression. Written directly to integer pixels, 2.9 becomes 2 and -2.9 becomes -2.
    bool const integer = !isFloatPixelType(t->type());
    for (Eigen::Index k = 0; k < no; ++k) {
      double v = acc[k];
      t->setElementFromDouble(static_cast<std::size_t>(k), integer ? std::trunc(v) : v);
    }
    target.get(i)->setDirtyMem();
    r0 += no;
  }
  if (outExpr) return detail::evalInto(*outExpr, out, result.get());
  return Success;
}

}  // namespace Tessarin::CT
