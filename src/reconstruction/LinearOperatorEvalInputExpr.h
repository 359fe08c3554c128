#pragma once
// The two adapters concrete operators derive from. <false>: the operator implements the expression
// overloads; the set overloads wrap the input set as a leaf. <true>: the operator implements the set
// overloads; the expression overloads evaluate the input expression into a float set of its own channel
// count first, and with m_splitChannelBlocks apply a multi-channel input block by block (E channels of the
// expression, I of the input set, D of the domain: n = E / I blocks of I channels, each written to D
// channels of the output; I must equal D and the output must hold n*D channels).
// Tests: tests/reconstruction/LinearOperatorTest.
#include "reconstruction/LinearOperator.h"

namespace Tessarin::CT {

template <bool EvalInput>
class LinearOperatorEvalInputExpr;

template <>
class LinearOperatorEvalInputExpr<false> : public LinearOperator {
public:
  using LinearOperator::LinearOperator;
  using LinearOperator::apply;
  using LinearOperator::applyAdjoint;

  Status apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const override {
    return LinearOperator::apply(ImageMath::Array<SharedImageSet const>(in), in, out, outExpr);
  }
  Status applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return LinearOperator::applyAdjoint(ImageMath::Array<SharedImageSet const>(in), in, out, outExpr);
  }
};

template <>
class LinearOperatorEvalInputExpr<true> : public LinearOperator {
public:
  using LinearOperator::LinearOperator;
  using LinearOperator::apply;
  using LinearOperator::applyAdjoint;

  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override {
    return evalAndApply(inExpr, in, out, outExpr, false);
  }
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return evalAndApply(inExpr, in, out, outExpr, true);
  }

protected:
  bool m_splitChannelBlocks = false;

private:
  Status evalAndApply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr, bool adjoint) const;
};

}  // namespace Tessarin::CT
