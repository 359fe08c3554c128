#pragma once
// The per-pixel formulas of beam-hardening compensation, as image expressions (CPU per pixel type, or the
// GPU where the operands live there). p is the measured projection set, f the bone projection set, x any
// image operand; double constants become float uniforms on the GPU, so GPU results are single precision.
//
//   monomials             p·x, p·x², p²·x, x², x^k
//   normalisation         (x - a) / b                    (a true division)
//   threshold mask        int(x < t)                     (strict; NaN gives 0)
//   mask product, complement   a·b, 1 - m
//   single material       c0 + c1·p + c2·p^k2 + c3·p^k3 [+ c4·p^k4 + c5·p^k5]
//   dual material         c1·p + c2·f²                              (2 terms)
//                         c1·p + c2·f² + (c3·f)·f²                  (3 terms)
//                         c1·p + c2·f + (c3·f)·p + c4·f²            (4 terms)
//                         the 4 terms + (c5·p)·f² + (c6·p²)·f + (c7·f)·f²   (7 terms)
//   cost images           total variation (|x(i+1)-x| + |x(j+1)-x| + |x(k+1)-x|)·m, a missing neighbour
//                         reading 0; masked squared deviation ((x - a)·m)²
// Every store into an integer pixel saturates. p is read in its own pixel type: uint16 and float projections
// directly, other types through a float copy (never reinterpreted). Operand sets hold one image (broadcast)
// or one per target image, each of the target's frame size; the write* entry points check that and log.
// CPU loops are compiled once per target pixel type in BeamHardeningKernels<Type>.cpp.
// Tests: tests/corrections/BeamHardeningKernelsTest.
#include "ImageMath/ChannelNodes.h"
#include "ImageMath/ImageMath.h"
#include "ImageMath/IntegerPower.h"
#include "ImageMath/Kernels.h"

#include "Lib/SharedImageSet.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <string>

namespace Tessarin::CT::BeamHardening {

using ImageMath::Array;
using ImageMath::Scalar;

/// The projection leaf for p stored as T (uint16 or float).
template <typename T>
using ProjectionLeaf = Array<SharedImageSet const, T>;
/// A run-time-typed operand set (its pixel type must be the target's).
using SetOperand = Array<SharedImageSet const>;

// --- monomials ---------------------------------------------------------------------------------------
template <typename P>
auto projectionTimes(P const& p, SetOperand const& x) { return p * x; }
template <typename P>
auto projectionTimesSquare(P const& p, SetOperand const& x) { return p * x.pow2(); }
template <typename P>
auto squaredProjectionTimes(P const& p, SetOperand const& x) { return p.pow2() * x; }
inline auto square(SetOperand const& x) { return x.pow2(); }
inline auto power(SetOperand const& x, int k) { return ImageMath::integerPow(x, k); }

// --- masks ---------------------------------------------------------------------------------------------
inline auto normalised(Array<SharedImageSet> const& x, double a, double b) { return (x - a) / b; }
template <typename T>
auto below(Array<SharedImage const, T> const& x, float t) { return (x < Scalar<float>(t)).template cast<int>(); }
inline auto maskProduct(Array<SharedImage> const& a, Array<SharedImage const> const& b) { return a * b; }
inline auto complement(Array<SharedImage const> const& m) { return Scalar<int>(1) - m; }

// --- correction polynomials ---------------------------------------------------------------------------
/// ((c0 + c1·p) + c2·p^k2) + c3·p^k3.
template <typename P>
auto polynomial4(P const& p, double c0, double c1, double c2, double c3, int k2 = 2, int k3 = 3) {
  return ((c0 + c1 * p) + c2 * ImageMath::integerPow(p, k2)) + c3 * ImageMath::integerPow(p, k3);
}
/// polynomial4 + c4·p^k4 + c5·p^k5.
template <typename P>
auto polynomial6(P const& p, Eigen::Matrix<double, 6, 1> const& c, Eigen::Vector4i const& k = {2, 3, 4, 5}) {
  return (polynomial4(p, c[0], c[1], c[2], c[3], k[0], k[1]) + c[4] * ImageMath::integerPow(p, k[2])) +
         c[5] * ImageMath::integerPow(p, k[3]);
}
template <typename P, typename F>
auto dualPolynomial2(P const& p, F const& f, double c1, double c2) {
  return c1 * p + c2 * f.pow2();
}
template <typename P, typename F>
auto dualPolynomial3(P const& p, F const& f, double c1, double c2, double c3) {
  return dualPolynomial2(p, f, c1, c2) + (c3 * f) * f.pow2();
}
template <typename P, typename F>
auto dualPolynomial4(P const& p, F const& f, double c1, double c2, double c3, double c4) {
  return ((c1 * p + c2 * f) + (c3 * f) * p) + c4 * f.pow2();
}
template <typename P, typename F>
auto dualPolynomial7(P const& p, F const& f, Eigen::Matrix<double, 7, 1> const& c) {
  return ((dualPolynomial4(p, f, c[0], c[1], c[2], c[3]) + (c[4] * p) * f.pow2()) + (c[5] * p.pow2()) * f) +
         (c[6] * f) * f.pow2();
}

// --- cost images ----------------------------------------------------------------------------------------
/// The per-voxel anisotropic total variation of x's frames times the mask m (uint8).
inline auto totalVariation(SharedImageSet const& x, SharedImage const& m) {
  SetOperand X(x, false, ImageMath::Nearest, ImageMath::ClampToBorder, {0.f, 0.f, 0.f, 0.f});
  Eigen::Vector3i size = X.imgDesc().size();
  auto n = ImageMath::combineChannels(X.block({1, 0, 0}, size), X.block({0, 1, 0}, size), X.block({0, 0, 1}, size));
  auto d = n - X.channels({0, 0, 0});
  return ImageMath::channelSum(ImageMath::abs(d)) * Array<SharedImage const, std::uint8_t>(m);
}
/// ((x - a)·m)², to be summed.
inline auto maskedSquaredDeviation(SharedImageSet const& x, double a, SharedImage const& m) {
  return ImageMath::pow2((SetOperand(x) - a) * Array<SharedImage const, std::uint8_t>(m));
}

// --- entry points ---------------------------------------------------------------------------------------
// Each writes every selected image of the target and returns false (with an error in
// "CT.BeamHardeningCompensation", nothing written) when an operand cannot be read for that target: an empty
// set, an operand set of another image count (other than one), another frame size, or a run-time-typed
// operand of another pixel type than the target.

enum class Monomial { ProjectionTimes, ProjectionTimesSquare, SquaredProjectionTimes, Square, Cube };
/// target = the monomial of p and x (Square and Cube read x only).
bool writeMonomial(Monomial which, SharedImageSet& target, SharedImageSet const& p, SharedImageSet const& x);
/// target = x^k.
bool writePower(SharedImageSet& target, SharedImageSet const& x, int k);
/// x = (x - a) / b in place; b <= 0 or not finite (a flat volume) skips it with a warning and returns false.
bool normalise(SharedImageSet& x, double a, double b);
/// mask = int(x < t), for x of any pixel type (half float through a float copy); unsupported types are logged.
bool writeThresholdMask(SharedImage& mask, SharedImage const& x, float t);
/// mask = mask · other.
bool multiplyMask(SharedImage& mask, SharedImage const& other);
/// target = 1 - m.
bool writeComplement(SharedImage& target, SharedImage const& m);
/// Single material: the polynomial of c (4 or 6 coefficients, exponents 2, 3[, 4, 5]) of p.
bool writeSingleMaterialCorrection(SharedImageSet& target, SharedImageSet const& p, Eigen::VectorXd const& c);
/// Dual material: the polynomial of c (2, 3, 4 or 7 coefficients) of p and f (f read as float, so a uint16
/// target can be corrected in place from the float bone projections).
bool writeDualMaterialCorrection(SharedImageSet& target, SharedImageSet const& p, SharedImageSet const& f,
                                 Eigen::VectorXd const& c);
/// target = the total variation image of x under m (one frame each).
bool writeTotalVariation(SharedImageSet& target, SharedImageSet const& x, SharedImage const& m);

/// Checks that `operand` can be read for every image of `target` (see above); `what` names it in the message.
bool checkOperand(SharedImageSet const& target, SharedImageSet const& operand, char const* what, bool samePixelType);

/// Calls f with p's projection leaf: uint16 and float sets directly, others through a float copy kept alive
/// for the call. False for an empty set, or when f (which says whether it wrote its target) is false.
template <typename F>
bool withProjections(SharedImageSet const& p, F&& f);

namespace detail {
std::unique_ptr<SharedImageSet> floatCopy(SharedImageSet const& set);
}

template <typename F>
bool withProjections(SharedImageSet const& p, F&& f) {
  SharedImage const* first = p.img(0);
  if (!first) return false;
  PixelType t = first->descriptor().pixelType();
  if (t == PixelType::UShort) return f(ProjectionLeaf<std::uint16_t>(p));
  if (t == PixelType::Float) return f(ProjectionLeaf<float>(p));
  auto copy = detail::floatCopy(p);
  if (!copy) return false;
  return f(ProjectionLeaf<float>(*copy));
}

// --- image forms compiled per pixel type ------------------------------------------------------------------
namespace detail {
template <typename E>
using ImageForm = decltype(std::declval<E const&>().convertToSharedImgExpr(0));
template <typename T>
using P = ProjectionLeaf<T> const&;
using X = SetOperand const&;
using F = ProjectionLeaf<float> const&;
using D = double;
template <typename T>
using ProjectionTimesImage = ImageForm<decltype(projectionTimes(std::declval<P<T>>(), std::declval<X>()))>;
template <typename T>
using ProjectionTimesSquareImage = ImageForm<decltype(projectionTimesSquare(std::declval<P<T>>(), std::declval<X>()))>;
template <typename T>
using SquaredProjectionTimesImage =
    ImageForm<decltype(squaredProjectionTimes(std::declval<P<T>>(), std::declval<X>()))>;
using SquareImage = ImageForm<decltype(square(std::declval<X>()))>;
using PowerImage = ImageForm<decltype(power(std::declval<X>(), 0))>;
using NormalisedImage = ImageForm<decltype(normalised(std::declval<Array<SharedImageSet> const&>(), 0.0, 0.0))>;
using MaskProductImage = decltype(maskProduct(std::declval<Array<SharedImage> const&>(),
                                              std::declval<Array<SharedImage const> const&>()));
using ComplementImage = decltype(complement(std::declval<Array<SharedImage const> const&>()));
template <typename T>
using Polynomial4Image = ImageForm<decltype(polynomial4(std::declval<P<T>>(), 0.0, 0.0, 0.0, 0.0))>;
template <typename T>
using Polynomial6Image =
    ImageForm<decltype(polynomial6(std::declval<P<T>>(), std::declval<Eigen::Matrix<double, 6, 1> const&>()))>;
template <typename T>
using Dual2Image = ImageForm<decltype(dualPolynomial2(std::declval<P<T>>(), std::declval<F>(), D(), D()))>;
template <typename T>
using Dual3Image = ImageForm<decltype(dualPolynomial3(std::declval<P<T>>(), std::declval<F>(), D(), D(), D()))>;
template <typename T>
using Dual4Image =
    ImageForm<decltype(dualPolynomial4(std::declval<P<T>>(), std::declval<F>(), D(), D(), D(), D()))>;
template <typename T>
using Dual7Image = ImageForm<decltype(dualPolynomial7(std::declval<P<T>>(), std::declval<F>(),
                                                      std::declval<Eigen::Matrix<double, 7, 1> const&>()))>;
using TotalVariationImage = ImageForm<decltype(totalVariation(std::declval<SharedImageSet const&>(),
                                                              std::declval<SharedImage const&>()))>;
}  // namespace detail

}  // namespace Tessarin::CT::BeamHardening

#define TESSARIN_BEAMHARDENING_KERNELS(M, P)                                                           \
  M(::Tessarin::CT::BeamHardening::detail::ProjectionTimesImage<std::uint16_t>, P)                     \
  M(::Tessarin::CT::BeamHardening::detail::ProjectionTimesImage<float>, P)                             \
  M(::Tessarin::CT::BeamHardening::detail::ProjectionTimesSquareImage<std::uint16_t>, P)               \
  M(::Tessarin::CT::BeamHardening::detail::ProjectionTimesSquareImage<float>, P)                       \
  M(::Tessarin::CT::BeamHardening::detail::SquaredProjectionTimesImage<std::uint16_t>, P)              \
  M(::Tessarin::CT::BeamHardening::detail::SquaredProjectionTimesImage<float>, P)                      \
  M(::Tessarin::CT::BeamHardening::detail::SquareImage, P)                                             \
  M(::Tessarin::CT::BeamHardening::detail::PowerImage, P)                                              \
  M(::Tessarin::CT::BeamHardening::detail::NormalisedImage, P)                                         \
  M(::Tessarin::CT::BeamHardening::detail::MaskProductImage, P)                                        \
  M(::Tessarin::CT::BeamHardening::detail::ComplementImage, P)                                         \
  M(::Tessarin::CT::BeamHardening::detail::Polynomial4Image<std::uint16_t>, P)                         \
  M(::Tessarin::CT::BeamHardening::detail::Polynomial4Image<float>, P)                                 \
  M(::Tessarin::CT::BeamHardening::detail::Polynomial6Image<std::uint16_t>, P)                         \
  M(::Tessarin::CT::BeamHardening::detail::Polynomial6Image<float>, P)                                 \
  M(::Tessarin::CT::BeamHardening::detail::Dual2Image<std::uint16_t>, P)                               \
  M(::Tessarin::CT::BeamHardening::detail::Dual2Image<float>, P)                                       \
  M(::Tessarin::CT::BeamHardening::detail::Dual3Image<std::uint16_t>, P)                               \
  M(::Tessarin::CT::BeamHardening::detail::Dual3Image<float>, P)                                       \
  M(::Tessarin::CT::BeamHardening::detail::Dual4Image<std::uint16_t>, P)                               \
  M(::Tessarin::CT::BeamHardening::detail::Dual4Image<float>, P)                                       \
  M(::Tessarin::CT::BeamHardening::detail::Dual7Image<std::uint16_t>, P)                               \
  M(::Tessarin::CT::BeamHardening::detail::Dual7Image<float>, P)                                       \
  M(::Tessarin::CT::BeamHardening::detail::TotalVariationImage, P)

#define TESSARIN_BEAMHARDENING_DECLARE(Expr, P) TESSARIN_IMAGEMATH_ASSIGN_KERNEL(extern, Expr, P)
#define TESSARIN_BEAMHARDENING_INSTANTIATE(Expr, P) TESSARIN_IMAGEMATH_ASSIGN_KERNEL(, Expr, P)

#define TESSARIN_BEAMHARDENING_DECLARE_FOR(Prefix, Unused, P) \
  TESSARIN_BEAMHARDENING_KERNELS(TESSARIN_BEAMHARDENING_DECLARE, P)
TESSARIN_IMAGEMATH_FOR_EACH_PIXEL_TYPE(TESSARIN_BEAMHARDENING_DECLARE_FOR, , )
