#pragma once
// Sums, compositions, scalings and adjoints of operators. Operands are owning pointers and are consumed;
// an empty pointer stands for the identity. A composition keeps one intermediate set, made on first use
// and rebuilt when the inner operator's range no longer matches it; when the outer operator is diagonal and
// no output expression is given, the inner one writes straight into `out` and the diagonal scales it in
// place. A sum adds its second result through the update expression (no second result set).
// Tests: tests/reconstruction/OperatorAlgebraTest.
#include "reconstruction/DiagonalOperator.h"
#include "reconstruction/LinearOperatorEvalInputExpr.h"

namespace Tessarin::CT {

class LinearOperatorAdjointWrapper : public LinearOperator {
public:
  explicit LinearOperatorAdjointWrapper(std::unique_ptr<LinearOperator> op)
      : LinearOperator(op->rangeRef(), op->domainRef()), m_op(std::move(op)) {}

  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override {
    return m_op->applyAdjoint(inExpr, in, out, outExpr);
  }
  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override {
    return m_op->applyAdjoint(in, out, outExpr);
  }
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return m_op->apply(inExpr, in, out, outExpr);
  }
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return m_op->apply(in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override {
    return std::make_unique<LinearOperatorAdjointWrapper>(m_op->clone());
  }
  void configure(Properties const* p) override { m_op->configure(p); }
  void configuration(Properties* p) const override { m_op->configuration(p); }

  LinearOperator const& wrapped() const { return *m_op; }

private:
  std::unique_ptr<LinearOperator> m_op;
};

class LinearOperatorTreeNode : public LinearOperatorEvalInputExpr<false> {
public:
  enum CompositionMode : int { Sum = 0, Composition = 1 };

  LinearOperatorTreeNode(std::unique_ptr<LinearOperator> left, std::unique_ptr<LinearOperator> right,
                         CompositionMode mode);

  using LinearOperatorEvalInputExpr<false>::apply;
  using LinearOperatorEvalInputExpr<false>::applyAdjoint;
  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override;
  std::unique_ptr<LinearOperator> clone() const override;
  std::unique_ptr<SharedImageSet> createDomainSis() const override { return m_right->createDomainSis(); }
  std::unique_ptr<SharedImageSet> createRangeSis() const override { return m_left->createRangeSis(); }

  LinearOperator const& left() const { return *m_left; }
  LinearOperator const& right() const { return *m_right; }
  CompositionMode mode() const { return m_mode; }
  /// The composition's intermediate set (null before first use).
  SharedImageSet const* intermediate() const { return m_cache.get(); }

private:
  Status applySum(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                  ImageMath::ExprBase const* outExpr, bool adjoint) const;
  SharedImageSet& cache() const;

  std::unique_ptr<LinearOperator> m_left;
  std::unique_ptr<LinearOperator> m_right;
  CompositionMode m_mode;
  mutable std::unique_ptr<SharedImageSet> m_cache;
};

/// A + B; a null operand becomes the identity over the other's domain and range. Both null: null.
std::unique_ptr<LinearOperator> operator+(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b);
/// A * B (B applied first); a null operand gives the other back unchanged.
std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, std::unique_ptr<LinearOperator> b);
/// s * A and A * s through scalar diagonals over A's range (domain). A null operator gives null.
std::unique_ptr<LinearOperator> operator*(float s, std::unique_ptr<LinearOperator> a);
std::unique_ptr<LinearOperator> operator*(std::unique_ptr<LinearOperator> a, float s);

}  // namespace Tessarin::CT
