#pragma once
// Entry points of the GPU evaluation: assigning a tree into an image leaf's image and reducing a tree on
// the GPU. The GL side of the runtime installs the implementations; until one is installed (and wherever
// it declines: off the GL thread, unsupported pixel types or nodes) both return false having written
// nothing, and the CPU path runs.
#include "Lib/ImageMath/GlExprInterface.h"

#include <Eigen/Core>

#include <array>
#include <vector>

namespace Tessarin {
class SharedImage;
}

namespace Tessarin::ImageMath::internal {

/// Evaluates `expr` into `image` through the target leaf `target`; true when written.
using GlAssigner = bool (*)(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr);
/// Reduces `expr` per channel with the operation's text ("add", "min", "max"); positions as the CPU path.
using GlReducer = bool (*)(GlExprInterface const& expr, char const* operation, Eigen::VectorXd& result,
                           std::vector<Eigen::Vector4i>* positions);

/// As GlAssigner, writing only the channels whose mask entry is set; non-block operands are read in a
/// layout of `layoutChannels` channels (the number of channels a view assigns).
using GlMaskedAssigner = bool (*)(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr,
                                  std::array<bool, 4> const& mask, int layoutChannels);

void setGlAssigner(GlAssigner assigner);
void setGlMaskedAssigner(GlMaskedAssigner assigner);
void setGlReducer(GlReducer reducer);

bool assignGl(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr);
bool assignGlMasked(GlExprInterface const& target, SharedImage& image, GlExprInterface const& expr,
                    std::array<bool, 4> const& mask, int layoutChannels);
bool reduceGl(GlExprInterface const& expr, char const* operation, Eigen::VectorXd& result,
              std::vector<Eigen::Vector4i>* positions);

}  // namespace Tessarin::ImageMath::internal
