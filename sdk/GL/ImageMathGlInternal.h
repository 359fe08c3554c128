#pragma once
// What GPU assignment (ImageMathGl.cpp) and GPU reduction (ImageMathReduceGl.cpp) share: the layout check
// of a tree, its cached program, and the per-slice render passes. Internal to libTessarinGL.
#include "Lib/ImageDescriptor.h"
#include "Lib/ImageMath/GlRuntime.h"

#include <Eigen/Core>

#include <array>
#include <string>

namespace Tessarin::ImageMath {
class GlExpr;
}

namespace Tessarin::GL {
class Context;
class ImageProgram;
class Texture;
}  // namespace Tessarin::GL

namespace Tessarin::GL::ImageMathGl::detail {

/// Whether the GPU reads the tree as the CPU does over a grid of `size` in a layout of `layoutChannels`.
bool treeFits(ImageMath::internal::GlExprInterface const& node, Eigen::Vector3i const& size, int layoutChannels);
/// The fragment shader writing the tree's value, mapped and stored as an image of `targetType` stores it.
std::string fragmentText(ImageMath::GlExpr const& glsl, int targetChannels, PixelType targetType);
/// The program of a fragment text for the given context, built once; null when it does not build.
ImageProgram* programFor(Context const* context, std::string const& text);
/// Binds the tree's leaves to `program` and draws every slice of a grid of `size` into `target`, storing
/// (v + outShift) * outScale; with a mask only those channels are written. The caller holds a StateGuard
/// over programs, textures and capabilities. False when a leaf cannot be bound or a pass fails.
bool renderSlices(ImageProgram& program, ImageMath::GlExpr const& glsl, Texture& target, Eigen::Vector3i const& size,
                  float outShift, float outScale, std::array<bool, 4> const* mask);

/// The GPU reducer that install() hands to the expression runtime (ImageMathReduceGl.cpp).
bool reduce(ImageMath::internal::GlExprInterface const& expr, char const* operation, Eigen::VectorXd& result,
            std::vector<Eigen::Vector4i>* positions);

}  // namespace Tessarin::GL::ImageMathGl::detail
