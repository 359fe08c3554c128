/*
 * Builds expression trees whose types spell out the operation and the operand types, so eval on a
 * node calls its operands' eval by concrete type down to the leaves. Level, flags, image count and
 * device strategy are merged upwards from the operands. A conversion or substitution goes down
 * first and then rebuilds: the operands are converted, and a new node is made around the results
 * because their types may differ. The virtual accessors present the same operands and tag to the
 * GLSL side.
 */
#pragma once
// Binary and unary operator nodes: apply an ImgOps tag to copies of their operands. The node pixel type is
// fixed at construction: unsigned char for comparisons and conjunctions, else the left operand's (the
// operand's) value pixel type, or float for an operation that declares `kFloatResult` (a table from integer
// CT values to densities must not report the CT's integer type). It only describes the result; the CPU
// computes in double either way.
// Tests: tests/ImageMath/ImgOpsTest, NodeTest.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/OperatorNodes.h"

#include <type_traits>

namespace Tessarin::ImageMath::internal {

template <typename Op>
inline constexpr bool isBooleanOp =
    std::is_same_v<Op, ImgOps::less> || std::is_same_v<Op, ImgOps::lessEqual> || std::is_same_v<Op, ImgOps::greater> ||
    std::is_same_v<Op, ImgOps::equal> || std::is_same_v<Op, ImgOps::notEqual> || std::is_same_v<Op, ImgOps::binaryAnd>;

template <typename Op, typename = void>
inline constexpr bool hasFloatResult = false;
// Selected only when Op has a kFloatResult member; otherwise void_t fails to substitute and the
// primary template's false stands. The value is the flag itself, so a tag declaring it false
// behaves like one without it.
template <typename Op>
inline constexpr bool hasFloatResult<Op, std::void_t<decltype(Op::kFloatResult)>> = Op::kFloatResult;

template <typename Op>
constexpr PixelType nodePixelType(PixelType operand) {
  // The boolean test comes first, so a listed tag gives UByte even if it also declares
  // kFloatResult: less on a Float operand is UByte.
  if constexpr (isBooleanOp<Op>) return PixelType::UByte;
  else if constexpr (hasFloatResult<Op>) return PixelType::Float;
  else return operand;
}

template <typename Op, typename L, typename R>
class BinaryOpTpl : public ExprBaseTpl<BinaryOpTpl<Op, L, R>>, public BinaryOpBase, public BinaryOpGl {
public:
  static constexpr Level kLevel = maxLevel(L::kLevel, R::kLevel);
  // One Variable on either side marks the whole tree, and PolyWrapper then refuses to evaluate it
  // until it is substituted.
  static constexpr bool kHasVariable = L::kHasVariable || R::kHasVariable;
  static constexpr bool kCpu = L::kCpu && R::kCpu;

  // The pixel type is read from the parameter lhs, not from m_lhs, because bases are initialised
  // before members.
  BinaryOpTpl(L const& lhs, R const& rhs, Op const& op = Op())
      : BinaryOpBase(nodePixelType<Op>(lhs.valuePixelType())), m_lhs(lhs), m_rhs(rhs), m_op(op) {}

  // Operands may span different numbers of images: a set of 5 combined with a single image counts
  // 5.
  int numImgs() const override { return std::max(m_lhs.numImgs(), m_rhs.numImgs()); }
  DeviceStrategy deviceStrategy() const override { return minStrategy(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()); }
  PixelType valuePixelType() const { return pixelType(); }

  // Points into this node, so it is valid only while the node lives; a copied node hands out
  // pointers to its own operands.
  GlExprInterface* lhs() override { return &m_lhs; }
  GlExprInterface const* lhs() const override { return &m_lhs; }
  GlExprInterface* rhs() override { return &m_rhs; }
  GlExprInterface const* rhs() const override { return &m_rhs; }
  ImgOps::BinaryImgOpGl const* op() const override { return &m_op; }
  L const& left() const { return m_lhs; }
  R const& right() const { return m_rhs; }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto l = m_lhs.convertToSharedImgExpr(i);
    auto r = m_rhs.convertToSharedImgExpr(i);
    // Passing m_op on keeps whatever state the tag holds; a default-constructed Op would lose it.
    return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, m_op);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto l = m_lhs.template convertToMemImgExpr<P>();
    auto r = m_rhs.template convertToMemImgExpr<P>();
    return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, m_op);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto l = m_lhs.substituteVariable(leaf);
    auto r = m_rhs.substituteVariable(leaf);
    return BinaryOpTpl<Op, decltype(l), decltype(r)>(l, r, m_op);
  }
  // f goes to both sides as an lvalue and is not forwarded, since the left side could otherwise
  // consume it before the right side runs. State gathered in f therefore carries over from left to
  // right.
  template <typename F>
  void forEachLeaf(F&& f) const {
    m_lhs.forEachLeaf(f);
    m_rhs.forEachLeaf(f);
  }

  // Both operands are evaluated for every element, conjunctions included: there is no short
  // circuit.
  auto eval(std::uint64_t index, Position const& p) const { return m_op(m_lhs.eval(index, p), m_rhs.eval(index, p)); }

private:
  L m_lhs;
  R m_rhs;
  Op m_op;
};

template <typename Op, typename E>
class UnaryOpTpl : public ExprBaseTpl<UnaryOpTpl<Op, E>>, public UnaryOpBase, public UnaryOpGl {
public:
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  // Explicit, so that an operand never turns into a node by implicit conversion.
  explicit UnaryOpTpl(E const& operand, Op const& op = Op())
      : UnaryOpBase(nodePixelType<Op>(operand.valuePixelType())), m_operand(operand), m_op(op) {}

  int numImgs() const override { return m_operand.numImgs(); }
  DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
  PixelType valuePixelType() const { return pixelType(); }

  GlExprInterface const* operand() const override { return &m_operand; }
  GlExprInterface* operand() override { return &m_operand; }
  ImgOps::UnaryImgOpGl const* op() const override { return &m_op; }
  E const& inner() const { return m_operand; }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_operand.convertToSharedImgExpr(i);
    return UnaryOpTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return UnaryOpTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return UnaryOpTpl<Op, decltype(e)>(e, m_op);
  }
  template <typename F>
  void forEachLeaf(F&& f) const { m_operand.forEachLeaf(f); }

  auto eval(std::uint64_t index, Position const& p) const { return m_op(m_operand.eval(index, p)); }

private:
  E m_operand;
  Op m_op;
};

}  // namespace Tessarin::ImageMath::internal
