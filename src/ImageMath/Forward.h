#pragma once
// Declarations shared by every node of the expression library: the node templates, the concepts telling
// expressions from plain numbers, and the compile-time level of a tree.
#include "Lib/ImageMath/DeviceStrategy.h"
#include "Lib/ImageMath/ExprBase.h"

#include <Eigen/Core>

#include <cstdint>
#include <type_traits>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
template <typename T>
class TypedImage;
}  // namespace Tessarin

namespace Tessarin::ImageMath {

template <typename Self>
class ExprBaseTpl;
template <typename T>
class Scalar;
template <typename T, int N>
class ChannelWiseScalar;
class Variable;
class StringLeaf;

namespace internal {
template <typename Op, typename L, typename R>
class BinaryOpTpl;
template <typename Op, typename E>
class UnaryOpTpl;
template <typename E, typename T>
class CastWrapperTpl;
template <typename C, typename L, typename R>
class SelectTpl;
template <typename E>
class DeviceStrategyWrapperTpl;
template <typename E>
class PolyWrapper;
template <typename Op, typename E>
class ReductionWrapperTpl;
template <typename Op, typename E>
class ChannelReductionTpl;
template <typename... E>
class CombineChannelsTpl;
template <typename E>
class ChannelSwizzleViewTpl;
template <typename E, bool B>
class ResampleTpl;
}  // namespace internal

/// Position of an element: (x, y, slice, channel).
using Position = Eigen::Matrix<int, 4, 1>;

template <typename E>
concept Expression = std::is_base_of_v<ExprBaseTpl<E>, E>;
template <typename N>
concept Number = std::is_arithmetic_v<N>;

/// The constant leaf a plain number becomes: double, float and int keep their type, other integers
/// become int, everything else double.
template <typename N>
using ScalarTypeFor =
    std::conditional_t<std::is_same_v<N, float>, float,
                       std::conditional_t<std::is_integral_v<N> && sizeof(N) <= sizeof(int), int, double>>;

template <Number N>
Scalar<ScalarTypeFor<N>> makeScalar(N v) {
  return Scalar<ScalarTypeFor<N>>(static_cast<ScalarTypeFor<N>>(v));
}

/// Level of a tree, fixed by the kinds of its image leaves: none (constants only), image (SharedImage),
/// set (SharedImageSet), memory (TypedImage, CPU evaluation only).
enum class Level : int { None = 0, Image = 1, Set = 2, Memory = 3 };
constexpr Level maxLevel(Level a, Level b) { return static_cast<int>(a) < static_cast<int>(b) ? b : a; }

}  // namespace Tessarin::ImageMath
