/*
 * Joins operators into a binary tree whose nodes act as operators themselves. The arithmetic
 * functions take over their operands and build the nodes; applying a node calls its two children,
 * which may be nodes too, so a call runs down the tree recursively. A sum hands both children the
 * same input and adds their results, while a composition feeds one child's result to the other. In
 * both modes a child's failure ends the call with that child's status.
 */
#include "reconstruction/LinearOperatorAlgebra.h"

#include "reconstruction/OutputExpression.h"

#include <cassert>

namespace Tessarin::CT {

// The base is initialised before the members, so both sets are read while the operands still hold
// their operators; neither operand may be null. The domain comes from the right operand and the
// range from the left, which for a sum presumes that both share them.
LinearOperatorTreeNode::LinearOperatorTreeNode(std::unique_ptr<LinearOperator> left,
                                               std::unique_ptr<LinearOperator> right, CompositionMode mode)
    : LinearOperatorEvalInputExpr<false>(right->domainRef(), left->rangeRef()),
      m_left(std::move(left)),
      m_right(std::move(right)),
      m_mode(mode) {}

std::unique_ptr<LinearOperator> LinearOperatorTreeNode::clone() const {
  // Both subtrees are cloned in depth. The intermediate set is not copied, so the clone makes its
  // own on first use.
  auto l = m_left->clone();
  auto r = m_right->clone();
  return std::make_unique<LinearOperatorTreeNode>(std::move(l), std::move(r), m_mode);
}

SharedImageSet& LinearOperatorTreeNode::cache() const {
  // Made once; rebuilt only when the inner operator's range set no longer has the cache's layout.
  bool fits = m_cache != nullptr;
  if (fits) {
    // Without a range set to compare against, an existing cache is kept as it is.
    if (SharedImageSet const* r = m_right->rangeRef()) {
      fits = r->size() == m_cache->size();
      for (int i = 0; fits && i < r->size(); ++i) {
        ImageDescriptor const& a = r->get(i)->descriptor();
        ImageDescriptor const& b = m_cache->get(i)->descriptor();
        fits = a.size() == b.size() && a.channels() == b.channels();
      }
    }
  }
  // Replacing the cache destroys the old set, so a reference or an intermediate() pointer must not
  // be kept across calls.
  if (!fits) m_cache = m_right->createRangeSis();
  return *m_cache;
}

Status LinearOperatorTreeNode::applySum(ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                        SharedImageSet& out, ImageMath::ExprBase const* outExpr, bool adjoint) const {
  int const channels = inExpr.imgDesc().channels();
  auto [update, tmp] = detail::checkOutExprAndCreateUpdateExprAndTmpOut(outExpr, out, channels, false);
  SharedImageSet& w = tmp ? *tmp : out;
  // The first call overwrites w when an update expression exists, and the second adds to it. With
  // results 4 (right) and 3 (left), w holds 4, then 7. Without an update expression, outExpr runs
  // for each result: out + 2 * Variable over 10 gives 18, then 24, the same as 10 + 2 * 7.
  LinearOperator const& first = adjoint ? *m_left : *m_right;
  LinearOperator const& second = adjoint ? *m_right : *m_left;
  auto call = [&](LinearOperator const& op, ImageMath::ExprBase const* e) {
    return adjoint ? op.applyAdjoint(inExpr, in, w, e) : op.apply(inExpr, in, w, e);
  };
  if (Status s = call(first, update ? nullptr : outExpr); s != Success) return s;
  Status s = call(second, update ? update.get() : outExpr);
  if (s != Success) return s;  // no output is written from a failed operand
  if (outExpr && update) return detail::evalInto(*outExpr, out, &w);
  return Success;
}

Status LinearOperatorTreeNode::apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                                     ImageMath::ExprBase const* outExpr) const {
  if (m_mode == Sum) return applySum(inExpr, in, out, outExpr, false);
  if (m_mode != Composition) return ProcessingError;
  // With an output expression the old values of out may still be needed, so the inner result then
  // goes to the cache.
  bool const inPlace = !outExpr && dynamic_cast<DiagonalOperator const*>(m_left.get());
  SharedImageSet& mid = inPlace ? out : cache();
  if (Status s = m_right->apply(inExpr, in, mid, nullptr); s != Success) return s;
  return m_left->apply(ImageMath::Array<SharedImageSet>(mid), mid, out, outExpr);
}

Status LinearOperatorTreeNode::applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in,
                                            SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  if (m_mode == Sum) return applySum(inExpr, in, out, outExpr, true);
  if (m_mode != Composition) return ProcessingError;
  // The adjoint of a product reverses the order: the left operand runs first and the right one
  // finishes, so here the right one must be diagonal. The cache serves both directions, because
  // the right operand's range is the left one's domain.
  bool const inPlace = !outExpr && dynamic_cast<DiagonalOperator const*>(m_right.get());
  SharedImageSet& mid = inPlace ? out : cache();
  if (Status s = m_left->applyAdjoint(inExpr, in, mid, nullptr); s != Success) return s;
  return m_right->applyAdjoint(ImageMath::Array<SharedImageSet>(mid), mid, out, outExpr);
}

std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b) {
  if (!a && !b) return nullptr;
  if (!b) {
    b = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<double>>>(ImageMath::Scalar<double>(1.0),
                                                                         *a->domainRef(), a->rangeRef());
  } else if (!a) {
    a = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<double>>>(ImageMath::Scalar<double>(1.0),
                                                                         *b->domainRef(), b->rangeRef());
  }
  return std::make_unique<LinearOperatorTreeNode>(std::move(a), std::move(b), LinearOperatorTreeNode::Sum);
}

std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b) {
  if (!a) return b;
  if (!b) return a;
  return std::make_unique<LinearOperatorTreeNode>(std::move(a), std::move(b), LinearOperatorTreeNode::Composition);
}

std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> a) {
  if (!a) return nullptr;
  // The scalar becomes the left operand, so it runs last in apply. The range set is dereferenced
  // and must exist.
  auto d = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(s), *a->rangeRef());
  return std::move(d) * std::move(a);
}

std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, float s) {
  if (!a) return nullptr;
  // Here the scalar runs first in apply and last in applyAdjoint, and it needs the domain set.
  auto d = std::make_unique<DiagonalOperatorTpl<ImageMath::Scalar<float>>>(ImageMath::Scalar<float>(s), *a->domainRef());
  return std::move(a) * std::move(d);
}

}  // namespace Tessarin::CT
