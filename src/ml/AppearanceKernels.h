#pragma once
// The per-pixel formulas of the image appearance operations, as image expressions over an image leaf x and
// the texture coordinates t of its grid ((i + 0.5) / n along each axis; channels x, y, z):
//   fixture     select(|t - 0.5| < r, x, outside)
//   undo log    exp((-1 * (x - min)) / (max - min))
//   edge fade   (x - air) * clamp((0.5 - max_a |t_a - 0.5|) / 0.05, 0, 1)
// Each builder takes the leaves it reads (set level or image level); the image-level forms are compiled
// once per pixel type in AppearanceKernels<Type>.cpp, which the set-level assignments reach for every image
// that goes to the CPU. The undo log runs as an expression only on the GPU: its input is float only (an
// integer store would hold its 1..e^-1 output as 0 or 1), and its CPU loop is the operation's own. Tests: tests/ml/AppearanceOperationsTest.
#include "ImageMath/ImageMath.h"
#include "ImageMath/Kernels.h"

namespace Tessarin::CT::AppearanceKernels {

/// (t - 0.5) per axis, as three channels.
template <typename C>
auto centredTexture(C const& coordinates) {
  return coordinates.template head<3>() - ImageMath::ChannelWiseScalar<double, 3>(Eigen::Vector3d(0.5, 0.5, 0.5));
}

/// The same with a fourth channel of 0: the coordinate leaf's fourth channel is exactly 1, and 1 - 1 changes no
/// maximum of absolute values. The edge weight evaluates faster this way than through the channel view (see
/// bench/MLAppearanceOperations.cpp; the fixture's length is faster with the view).
template <typename C>
auto centredTexture4(C const& coordinates) {
  return coordinates - ImageMath::ChannelWiseScalar<double, 4>(Eigen::Vector4d(0.5, 0.5, 0.5, 1.0));
}

/// `x` where the pixel centre lies closer than `radius` to the image centre (texture units), else `outside`.
template <typename X, typename C>
auto fixtureExpr(X const& x, C const& coordinates, double radius, double outside) {
  auto inside = ImageMath::channelLength(centredTexture(coordinates)) < radius;
  return ImageMath::select(inside, x, ImageMath::Scalar<double>(outside));
}

template <typename X>
auto undoLogExpr(X const& x, double min, double max) {
  return ImageMath::exp((-1.0 * (x - min)) / (max - min));
}

/// The border weight: 0 at the outer faces, rising linearly to 1 at 0.05 texture units from the nearest face.
template <typename C>
auto edgeWeightExpr(C const& coordinates) {
  auto border = ImageMath::channelMax(ImageMath::abs(centredTexture4(coordinates)));
  return ((0.5 - border) / 0.05).clamp(0, 1);
}

template <typename X, typename C>
auto edgeFadeExpr(X const& x, C const& coordinates, int air) {
  return (x - air) * edgeWeightExpr(coordinates);
}

using ImageCoordinates = ImageMath::Coordinates<SharedImage const>;
using FixtureImageExpr = decltype(fixtureExpr(std::declval<ImageMath::ImageLeaf const&>(),
                                              std::declval<ImageCoordinates const&>(), 0., 0.));
using EdgeFadeImageExpr =
    decltype(edgeFadeExpr(std::declval<ImageMath::ImageLeaf const&>(), std::declval<ImageCoordinates const&>(), 0));

}  // namespace Tessarin::CT::AppearanceKernels

TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::AppearanceKernels::FixtureImageExpr)
TESSARIN_IMAGEMATH_DECLARE_ASSIGN(::Tessarin::CT::AppearanceKernels::EdgeFadeImageExpr)
