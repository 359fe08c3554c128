/*
 * Builds expression nodes around one or three operands, held by value, so that a node can itself
 * be an operand. Level conversion and variable substitution do not modify a node: they transform
 * the operands and build a new node, usually of another type, around the results. On the CPU
 * eval() recurses into the operands with the pixel's index and position, and only the select
 * computes a different index, for its condition. That index uses extents stored at construction at
 * Memory level, so an image condition has to be converted to that level before evaluation. Shader
 * generation reaches the operands through the virtual pointer accessors.
 */
#pragma once
// Cast, select and device-strategy nodes. A cast converts the operand's value to bool (nonzero, NaN
// included, gives 1), int (toward zero, saturated; NaN gives 0) or float (single precision) and back to
// double, keeping the operand's descriptor. A select reads its condition at channel 0 of the condition's
// own layout and evaluates only the chosen branch. A device-strategy wrapper lowers the operand's strategy
// to at most the given one and is otherwise transparent. Tests: tests/ImageMath/NodeTest.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/Runtime.h"
#include "Lib/ImageMath/WrapperNodes.h"

#include <cmath>
#include <limits>

namespace Tessarin::ImageMath::internal {

// The result stays a double that holds a value representable in T, so the surrounding arithmetic
// continues in double.
template <typename T>
double castValue(double v) {
  // Tested before the integral case because bool is an integral type too; there 0.5 would truncate
  // to 0 instead of giving 1.
  if constexpr (std::is_same_v<T, bool>) {
    return v != 0.0 ? 1.0 : 0.0;
  } else if constexpr (std::is_integral_v<T>) {
    // NaN fails both limit comparisons below and would reach the cast to int, which is undefined
    // for it.
    if (std::isnan(v)) return 0.0;
    double t = std::trunc(v);
    // The limits are compared in double, which holds both exactly, because casting an out-of-range
    // double to int is undefined. So 3e9 gives 2147483647, while -2.9 passes both tests as -2.
    if (t <= double(std::numeric_limits<int>::lowest())) return double(std::numeric_limits<int>::lowest());
    if (t >= double(std::numeric_limits<int>::max())) return double(std::numeric_limits<int>::max());
    return double(static_cast<int>(t));
  } else {
    // Rounds to single precision: 16777217 comes back as 16777216.
    return double(static_cast<float>(v));
  }
}

template <typename E, typename T>
class CastWrapperTpl : public ExprBaseTpl<CastWrapperTpl<E, T>>, public UnaryWrapperBase, public CastWrapperGl {
public:
  static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, float>,
                "casts go to bool, int or float");
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  // The GL base is not a template, so it receives the target type as a run-time value.
  explicit CastWrapperTpl(E const& operand) : CastWrapperGl(castType<T>()), m_operand(operand) {}

  ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
  int numImgs() const override { return m_operand.numImgs(); }
  DeviceStrategy deviceStrategy() const override { return m_operand.deviceStrategy(); }
  // Reports the operand's pixel type, not T, in line with imgDesc().
  PixelType valuePixelType() const { return m_operand.valuePixelType(); }
  // Points into this node, so it is valid only while the node lives.
  GlExprInterface const* operand() const override { return &m_operand; }
  GlExprInterface* operand() override { return &m_operand; }

  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_operand.convertToSharedImgExpr(i);
    return CastWrapperTpl<decltype(e), T>(e);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return CastWrapperTpl<decltype(e), T>(e);
  }
  // A cast around a Variable becomes a cast around the given leaf, and kHasVariable follows from
  // the new operand type.
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return CastWrapperTpl<decltype(e), T>(e);
  }
  // A cast adds no leaf of its own. The visitor is passed on as an lvalue, so one visitor object
  // sees the whole subtree.
  template <typename F>
  void forEachLeaf(F&& f) const { m_operand.forEachLeaf(f); }

  double eval(std::uint64_t index, Position const& p) const { return castValue<T>(double(m_operand.eval(index, p))); }

private:
  E m_operand;
};

template <typename E>
class DeviceStrategyWrapperTpl : public ExprBaseTpl<DeviceStrategyWrapperTpl<E>>,
                                 public UnaryWrapperBase,
                                 public DeviceStrategyWrapperGl {
public:
  static constexpr Level kLevel = E::kLevel;
  static constexpr bool kHasVariable = E::kHasVariable;
  static constexpr bool kCpu = E::kCpu;

  DeviceStrategyWrapperTpl(E const& operand, DeviceStrategy strategy) : m_operand(operand), m_strategy(strategy) {}

  ImageDescriptor imgDesc() const override { return m_operand.imgDesc(); }
  int numImgs() const override { return m_operand.numImgs(); }
  // Combined on each call, so a stricter operand still wins over the strategy given here.
  DeviceStrategy deviceStrategy() const override { return minStrategy(m_strategy, m_operand.deviceStrategy()); }
  PixelType valuePixelType() const { return m_operand.valuePixelType(); }
  GlExprInterface const* operand() const override { return &m_operand; }
  GlExprInterface* operand() override { return &m_operand; }
  // The wrapper's own setting, before it is combined with the operand's.
  DeviceStrategy givenStrategy() const { return m_strategy; }

  // The strategy has to be handed to the new node, or conversion would drop the restriction.
  auto convertToSharedImgExpr(unsigned long i) const {
    auto e = m_operand.convertToSharedImgExpr(i);
    return DeviceStrategyWrapperTpl<decltype(e)>(e, m_strategy);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto e = m_operand.template convertToMemImgExpr<P>();
    return DeviceStrategyWrapperTpl<decltype(e)>(e, m_strategy);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto e = m_operand.substituteVariable(leaf);
    return DeviceStrategyWrapperTpl<decltype(e)>(e, m_strategy);
  }
  template <typename F>
  void forEachLeaf(F&& f) const { m_operand.forEachLeaf(f); }

  // Returns the operand's own result type, without the conversion to double that the cast and
  // select nodes make.
  auto eval(std::uint64_t index, Position const& p) const { return m_operand.eval(index, p); }

private:
  E m_operand;
  DeviceStrategy m_strategy;
};

template <typename C, typename L, typename R>
class SelectTpl : public ExprBaseTpl<SelectTpl<C, L, R>>, public SelectBase, public SelectGl {
public:
  static constexpr Level kLevel = maxLevel(C::kLevel, maxLevel(L::kLevel, R::kLevel));
  static constexpr bool kHasVariable = C::kHasVariable || L::kHasVariable || R::kHasVariable;
  static constexpr bool kCpu = C::kCpu && L::kCpu && R::kCpu;

  SelectTpl(C const& condition, L const& lhs, R const& rhs) : m_condition(condition), m_lhs(lhs), m_rhs(rhs) {
    // Stored once so that eval() need not build a descriptor for every pixel. At other levels the
    // extents keep their defaults and cannot index an image condition.
    if constexpr (kLevel == Level::Memory) {
      ImageDescriptor d = m_condition.imgDesc();
      m_condExtent = {d.width(), d.height(), d.channels()};
    }
  }

  ImageDescriptor imgDesc() const override {
    ImageDescriptor l = m_lhs.imgDesc(), r = m_rhs.imgDesc(), c = m_condition.imgDesc();
    // The condition's own channel count must not affect the result: with a 1-channel condition and
    // branches of 3 and 1 channels, it enters the combination with 3.
    c.setChannels(std::max(l.channels(), r.channels()));
    return combineImageDescriptors({l, r, c}, false);
  }
  // The maximum lets operands without images, such as scalars with 0, join image sets: 1, 10 and 0
  // give 10.
  int numImgs() const override {
    return std::max({m_condition.numImgs(), m_lhs.numImgs(), m_rhs.numImgs()});
  }
  DeviceStrategy deviceStrategy() const override {
    return minStrategy(m_condition.deviceStrategy(), minStrategy(m_lhs.deviceStrategy(), m_rhs.deviceStrategy()));
  }
  // Taken from the combined descriptor, so the type does not depend on which branch a pixel takes.
  PixelType valuePixelType() const { return imgDesc().pixelType(); }

  GlExprInterface* lhs() override { return &m_lhs; }
  GlExprInterface const* lhs() const override { return &m_lhs; }
  GlExprInterface* rhs() override { return &m_rhs; }
  GlExprInterface const* rhs() const override { return &m_rhs; }
  GlExprInterface* condition() override { return &m_condition; }
  GlExprInterface const* condition() const override { return &m_condition; }

  // All three operands are converted with the same image number, which keeps condition and
  // branches on matching images.
  auto convertToSharedImgExpr(unsigned long i) const {
    auto c = m_condition.convertToSharedImgExpr(i);
    auto l = m_lhs.convertToSharedImgExpr(i);
    auto r = m_rhs.convertToSharedImgExpr(i);
    return SelectTpl<decltype(c), decltype(l), decltype(r)>(c, l, r);
  }
  template <typename P>
  auto convertToMemImgExpr() const {
    auto c = m_condition.template convertToMemImgExpr<P>();
    auto l = m_lhs.template convertToMemImgExpr<P>();
    auto r = m_rhs.template convertToMemImgExpr<P>();
    return SelectTpl<decltype(c), decltype(l), decltype(r)>(c, l, r);
  }
  template <typename Leaf>
  auto substituteVariable(Leaf const& leaf) const {
    auto c = m_condition.substituteVariable(leaf);
    auto l = m_lhs.substituteVariable(leaf);
    auto r = m_rhs.substituteVariable(leaf);
    return SelectTpl<decltype(c), decltype(l), decltype(r)>(c, l, r);
  }
  template <typename F>
  void forEachLeaf(F&& f) const {
    // The condition is read in its own layout.
    forEachLeafInOwnLayout(m_condition, f);
    // The branches are visited directly because eval() passes them the select's index unchanged.
    m_lhs.forEachLeaf(f);
    m_rhs.forEachLeaf(f);
  }

  double eval(std::uint64_t index, Position const& p) const {
    // Channels are interleaved in this index. For a condition 4 wide, 3 high and with 2 channels,
    // p = (1, 2, 0) gives ((0 * 3 + 2) * 4 + 1) * 2 = 18. The leading cast keeps the whole product
    // in 64 bits.
    std::uint64_t ci = ((std::uint64_t(p[2]) * m_condExtent[1] + p[1]) * m_condExtent[0] + p[0]) * m_condExtent[2];
    // Fixing channel 0 makes all channels of a pixel take the same branch.
    Position cp(p[0], p[1], p[2], 0);
    // A NaN condition differs from 0 and therefore selects the left branch.
    if (m_condition.eval(ci, cp) != 0) return double(m_lhs.eval(index, p));
    return double(m_rhs.eval(index, p));
  }

private:
  C m_condition;
  L m_lhs;
  R m_rhs;
  // Width, height and channels of the condition, in the order eval() uses them.
  std::array<int, 3> m_condExtent{0, 0, 1};
};

}  // namespace Tessarin::ImageMath::internal
