#pragma once
// The neighbourhood formulas of the difference operators, as image expressions over one input image.
// Shifted reads are block views of the whole image that keep the image's axis order, so every shape
// (also 1 x H x 1 or W x 1 x S) gets the same formula.
//   forward differences (border 0):   g_d(p) = u(p + e_d) - u(p)
//   negative divergence (border 0):   v(p)   = sum_d g_d(p - e_d) - g_d(p)
//   Laplacian (clamp to edge):        L(p)   = sum_d (u(p + e_d) - 2 u(p)) + u(p - e_d)
// Their CPU loops are compiled once per pixel type in StencilKernels<Type>.cpp.
// Tests: tests/reconstruction/FiniteDifferencesTest, LaplaceOperatorTest.
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

#include "Lib/SharedImage.h"

namespace Tessarin::CT::kernels {

using ConstImageLeaf = ImageMath::Array<SharedImage const>;

inline ConstImageLeaf borderLeaf(SharedImage const& image) {
  return ConstImageLeaf(image, false, ImageMath::Nearest, ImageMath::ClampToBorder, {0.f, 0.f, 0.f, 0.f});
}
inline ConstImageLeaf edgeLeaf(SharedImage const& image) {
  return ConstImageLeaf(image, false, ImageMath::Nearest, ImageMath::ClampToEdge, {0.f, 0.f, 0.f, 0.f});
}
inline Eigen::Vector3i extent(SharedImage const& image) { return image.descriptor().size(); }
/// The whole image moved by `offset`, in the image's own axis order. (Array::block moves unit extents last,
/// which suits a column combined with a 1-D image but not a stencil over a 1 x H or W x 1 x S image.)
inline auto shifted(ConstImageLeaf const& leaf, Eigen::Vector3i const& offset, Eigen::Vector3i const& size) {
  ImageMath::internal::LeafSettings s = leaf.settings();
  s.offset = offset;
  s.size = size;
  s.axisOrder = Eigen::Vector3i(0, 1, 2);
  s.inverse = Eigen::Vector3i(0, 1, 2);
  return ImageMath::Array<SharedImage const, void, true>(leaf.image(), s);
}

inline auto forwardDifferences1(SharedImage const& u) {
  ConstImageLeaf x = borderLeaf(u);
  return shifted(x, {1, 0, 0}, extent(u)) - x;
}
inline auto forwardDifferences2(SharedImage const& u) {
  ConstImageLeaf x = borderLeaf(u);
  Eigen::Vector3i const s = extent(u);
  return ImageMath::combineChannels(shifted(x, {1, 0, 0}, s), shifted(x, {0, 1, 0}, s)) - x.streamChannels(2);
}
inline auto forwardDifferences3(SharedImage const& u) {
  ConstImageLeaf x = borderLeaf(u);
  Eigen::Vector3i const s = extent(u);
  return ImageMath::combineChannels(shifted(x, {1, 0, 0}, s), shifted(x, {0, 1, 0}, s), shifted(x, {0, 0, 1}, s)) -
         x.streamChannels(3);
}

/// g_d(p - e_d) - g_d(p) for channel d of the gradient image.
inline auto divergenceTerm(ConstImageLeaf const& g, Eigen::Vector3i const& size, int d) {
  Eigen::Vector3i back = Eigen::Vector3i::Zero();
  back[d] = -1;
  std::vector<std::uint64_t> const channel{static_cast<std::uint64_t>(d)};
  return shifted(g, back, size).channels(channel) - g.channels(channel);
}
inline auto negativeDivergence1(SharedImage const& grad) {
  return divergenceTerm(borderLeaf(grad), extent(grad), 0);
}
inline auto negativeDivergence2(SharedImage const& grad) {
  ConstImageLeaf g = borderLeaf(grad);
  return divergenceTerm(g, extent(grad), 0) + divergenceTerm(g, extent(grad), 1);
}
inline auto negativeDivergence3(SharedImage const& grad) {
  ConstImageLeaf g = borderLeaf(grad);
  return (divergenceTerm(g, extent(grad), 0) + divergenceTerm(g, extent(grad), 1)) + divergenceTerm(g, extent(grad), 2);
}

inline auto laplaceTerm(ConstImageLeaf const& x, Eigen::Vector3i const& size, int d) {
  Eigen::Vector3i e = Eigen::Vector3i::Zero();
  e[d] = 1;
  return (shifted(x, e, size) - ImageMath::Scalar<double>(2.0) * x) + shifted(x, -e, size);
}
inline auto laplace1(SharedImage const& u) { return laplaceTerm(edgeLeaf(u), extent(u), 0); }
inline auto laplace2(SharedImage const& u) {
  ConstImageLeaf x = edgeLeaf(u);
  return laplaceTerm(x, extent(u), 0) + laplaceTerm(x, extent(u), 1);
}
inline auto laplace3(SharedImage const& u) {
  ConstImageLeaf x = edgeLeaf(u);
  return (laplaceTerm(x, extent(u), 0) + laplaceTerm(x, extent(u), 1)) + laplaceTerm(x, extent(u), 2);
}

using ForwardDifferences1 = decltype(forwardDifferences1(std::declval<SharedImage const&>()));
using ForwardDifferences2 = decltype(forwardDifferences2(std::declval<SharedImage const&>()));
using ForwardDifferences3 = decltype(forwardDifferences3(std::declval<SharedImage const&>()));
using NegativeDivergence1 = decltype(negativeDivergence1(std::declval<SharedImage const&>()));
using NegativeDivergence2 = decltype(negativeDivergence2(std::declval<SharedImage const&>()));
using NegativeDivergence3 = decltype(negativeDivergence3(std::declval<SharedImage const&>()));
using Laplace1 = decltype(laplace1(std::declval<SharedImage const&>()));
using Laplace2 = decltype(laplace2(std::declval<SharedImage const&>()));
using Laplace3 = decltype(laplace3(std::declval<SharedImage const&>()));

}  // namespace Tessarin::CT::kernels

#define TESSARIN_CT_STENCIL_KERNELS(M, Arg)                    \
  M(::Tessarin::CT::kernels::ForwardDifferences1, Arg)         \
  M(::Tessarin::CT::kernels::ForwardDifferences2, Arg)         \
  M(::Tessarin::CT::kernels::ForwardDifferences3, Arg)         \
  M(::Tessarin::CT::kernels::NegativeDivergence1, Arg)         \
  M(::Tessarin::CT::kernels::NegativeDivergence2, Arg)         \
  M(::Tessarin::CT::kernels::NegativeDivergence3, Arg)         \
  M(::Tessarin::CT::kernels::Laplace1, Arg)                    \
  M(::Tessarin::CT::kernels::Laplace2, Arg)                    \
  M(::Tessarin::CT::kernels::Laplace3, Arg)

#define TESSARIN_CT_DECLARE_STENCIL(Expr, Unused) TESSARIN_IMAGEMATH_DECLARE_ASSIGN(Expr)
TESSARIN_CT_STENCIL_KERNELS(TESSARIN_CT_DECLARE_STENCIL, _)
