#pragma once
// Builder base of every node: operators and functions that build larger trees from copies of this one,
// reductions, type erasure and Variable substitution. It holds no data and no virtual functions; Self is
// the most-derived node class.
//
// Every node also provides (not virtual; inlined into the loops):
//   imgDesc(), numImgs(), deviceStrategy()        the ExprInterface contract
//   valuePixelType()                              pixel type of its value, for the node pixel type rule
//   convertToSharedImgExpr(i)                     the image-level tree for image i
//   convertToMemImgExpr<T>()                      the memory-level tree for evaluation type T
//   substituteVariable(leaf)                      the tree with every Variable replaced by the leaf
//   forEachLeaf(f)                                calls f on every leaf, in tree order
//   eval(index, position)                         the value at one element (memory level only)
//   kLevel, kHasVariable, kCpu                    compile-time level, Variable presence, CPU evaluability
#include "ImageMath/Forward.h"
#include "ImageMath/ImgOps.h"

#include <memory>
#include <vector>

namespace Tessarin::ImageMath {

template <typename Self>
class ExprBaseTpl {
public:
  Self const& self() const { return static_cast<Self const&>(*this); }

  /// Pixel type of the node's value (nodes: their stored type; leaves override).
  PixelType valuePixelType() const { return self().imgDesc().pixelType(); }

  // Arithmetic with an expression or a number on the right.
  template <Expression E>
  auto operator+(E const& e) const { return binary<ImgOps::add>(e); }
  template <Number N>
  auto operator+(N v) const { return binary<ImgOps::add>(makeScalar(v)); }
  template <Expression E>
  auto operator-(E const& e) const { return binary<ImgOps::minus>(e); }
  template <Number N>
  auto operator-(N v) const { return binary<ImgOps::minus>(makeScalar(v)); }
  template <Expression E>
  auto operator*(E const& e) const { return binary<ImgOps::mult>(e); }
  template <Number N>
  auto operator*(N v) const { return binary<ImgOps::mult>(makeScalar(v)); }
  /// One factor per channel.
  auto operator*(std::vector<float> const& factors) const;
  template <Expression E>
  auto operator/(E const& e) const { return binary<ImgOps::divide>(e); }
  template <Number N>
  auto operator/(N v) const { return binary<ImgOps::divide>(makeScalar(v)); }
  auto operator-() const { return unary<ImgOps::unaryMinus>(); }

  // Comparisons (1 or 0) and conjunction.
  template <Expression E>
  auto operator<(E const& e) const { return binary<ImgOps::less>(e); }
  template <Number N>
  auto operator<(N v) const { return binary<ImgOps::less>(makeScalar(v)); }
  template <Expression E>
  auto operator<=(E const& e) const { return binary<ImgOps::lessEqual>(e); }
  template <Number N>
  auto operator<=(N v) const { return binary<ImgOps::lessEqual>(makeScalar(v)); }
  template <Expression E>
  auto operator>(E const& e) const { return binary<ImgOps::greater>(e); }
  template <Number N>
  auto operator>(N v) const { return binary<ImgOps::greater>(makeScalar(v)); }
  template <Expression E>
  auto operator==(E const& e) const { return binary<ImgOps::equal>(e); }
  template <Number N>
  auto operator==(N v) const { return binary<ImgOps::equal>(makeScalar(v)); }
  template <Expression E>
  auto operator!=(E const& e) const { return binary<ImgOps::notEqual>(e); }
  template <Number N>
  auto operator!=(N v) const { return binary<ImgOps::notEqual>(makeScalar(v)); }
  template <Expression E>
  auto operator&&(E const& e) const { return binary<ImgOps::binaryAnd>(e); }

  // Functions.
  template <Number N>
  auto pow(N n) const { return binary<ImgOps::pow>(makeScalar(n)); }
  template <Expression E>
  auto pow(E const& e) const { return binary<ImgOps::pow>(e); }
  auto pow2() const { return unary<ImgOps::pow2>(); }
  template <Number N>
  auto min(N v) const { return binary<ImgOps::min>(makeScalar(v)); }
  template <Expression E>
  auto min(E const& e) const { return binary<ImgOps::min>(e); }
  template <Number N>
  auto max(N v) const { return binary<ImgOps::max>(makeScalar(v)); }
  template <Expression E>
  auto max(E const& e) const { return binary<ImgOps::max>(e); }
  /// The maximum with low first, then the minimum with high: high wins where low > high.
  template <Number A, Number B>
  auto clamp(A low, B high) const {
    return internal::BinaryOpTpl<ImgOps::min, decltype(max(low)), Scalar<ScalarTypeFor<B>>>(max(low), makeScalar(high),
                                                                                            ImgOps::min());
  }
  /// This expression as the condition: a where it is nonzero, b elsewhere.
  template <Number N>
  auto select(N a, N b) const {
    return internal::SelectTpl<Self, Scalar<ScalarTypeFor<N>>, Scalar<ScalarTypeFor<N>>>(self(), makeScalar(a),
                                                                                          makeScalar(b));
  }
  template <Expression L, Expression R>
  auto select(L const& a, R const& b) const {
    return internal::SelectTpl<Self, L, R>(self(), a, b);
  }
  /// The value converted to T (bool, int or float) and back to double.
  template <typename T>
  auto cast() const { return internal::CastWrapperTpl<Self, T>(self()); }
  /// The tree with its device strategy lowered to at most s (Gpu forces the GPU where the tree allows it).
  auto withDeviceStrategy(DeviceStrategy s) const { return internal::DeviceStrategyWrapperTpl<Self>(self(), s); }

  // Reductions: one value per channel (see Reduction.h).
  Eigen::VectorXd sum() const;
  Eigen::VectorXd mean() const;
  Eigen::VectorXd l1Norm() const;
  Eigen::VectorXd squaredl2Norm() const;
  template <typename Op>
  Eigen::VectorXd reduce(std::vector<Eigen::Vector4i>* positions = nullptr) const;
  Eigen::VectorXd min(std::vector<Eigen::Vector4i>* positions = nullptr) const;
  Eigen::VectorXd max(std::vector<Eigen::Vector4i>* positions = nullptr) const;

  // Channel views (see ChannelNodes.h): the first N channels, channel 0 repeated n times, any list.
  template <int N>
  auto head() const;
  auto streamChannels(int n) const;
  auto channels(std::vector<std::uint64_t> const& indices) const;

  // Variables and type erasure (see PolyWrapper.h, Variable.h).
  auto substituteVariableWithImg(SharedImage const& image) const;
  auto substituteVariableWithImg(SharedImageSet const& set) const;
  std::unique_ptr<ExprBase> uniquePolyWrapper() const;
  std::shared_ptr<ExprBase> sharedPolyWrapper() const;

  template <typename Op, typename E>
  auto binary(E const& e) const {
    return internal::BinaryOpTpl<Op, Self, E>(self(), e, Op());
  }
  template <typename Op>
  auto unary() const {
    return internal::UnaryOpTpl<Op, Self>(self(), Op());
  }
};

namespace internal {
/// Visits the leaves of a subtree that its node reads in the subtree's own layout, at the caller's positions:
/// a visitor that checks sizes (the assignment's memory check) is rebound to that layout.
template <typename E, typename F>
void forEachLeafInOwnLayout(E const& e, F&& f) {
  if constexpr (requires { f.relayout(e.imgDesc()); }) e.forEachLeaf(f.relayout(e.imgDesc()));
  else e.forEachLeaf(f);
}
}  // namespace internal

// Numbers on the left.
template <Number N, Expression E>
auto operator+(N v, E const& e) {
  return internal::BinaryOpTpl<ImgOps::add, Scalar<ScalarTypeFor<N>>, E>(makeScalar(v), e, ImgOps::add());
}
template <Number N, Expression E>
auto operator-(N v, E const& e) {
  return internal::BinaryOpTpl<ImgOps::minus, Scalar<ScalarTypeFor<N>>, E>(makeScalar(v), e, ImgOps::minus());
}
template <Number N, Expression E>
auto operator*(N v, E const& e) {
  return internal::BinaryOpTpl<ImgOps::mult, Scalar<ScalarTypeFor<N>>, E>(makeScalar(v), e, ImgOps::mult());
}
template <Number N, Expression E>
auto operator/(N v, E const& e) {
  return internal::BinaryOpTpl<ImgOps::divide, Scalar<ScalarTypeFor<N>>, E>(makeScalar(v), e, ImgOps::divide());
}

// Unary functions and the remaining binary operations.
template <Expression E>
auto abs(E const& e) { return e.template unary<ImgOps::abs>(); }
template <Expression E>
auto sqrt(E const& e) { return e.template unary<ImgOps::sqrt>(); }
template <Expression E>
auto log(E const& e) { return e.template unary<ImgOps::log>(); }
template <Expression E>
auto exp(E const& e) { return e.template unary<ImgOps::exp>(); }
template <Expression E>
auto sin(E const& e) { return e.template unary<ImgOps::sin>(); }
template <Expression E>
auto sign(E const& e) { return e.template unary<ImgOps::sign>(); }
template <Expression E>
auto pow2(E const& e) { return e.template unary<ImgOps::pow2>(); }
template <Expression A, Expression B>
auto atan(A const& a, B const& b) { return a.template binary<ImgOps::atan>(b); }
template <Expression A, Expression B>
auto divideIfNotZero(A const& a, B const& b) { return a.template binary<ImgOps::divideIfNotZero>(b); }
template <Expression A, Number N>
auto divideIfNotZero(A const& a, N b) { return a.template binary<ImgOps::divideIfNotZero>(makeScalar(b)); }
template <Expression C, Expression L, Expression R>
auto select(C const& c, L const& a, R const& b) { return internal::SelectTpl<C, L, R>(c, a, b); }

}  // namespace Tessarin::ImageMath
