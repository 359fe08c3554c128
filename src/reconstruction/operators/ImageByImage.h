#pragma once
// The write protocol of the operators that compute every output image from its input image alone
// (finite differences, Laplacian), with the output-expression plan of reconstruction/OutputExpression.h:
// per image the result goes into the write set (out, or the plan's temporary) or, when the output
// expression is applied image by image, into a private copy that the expression then reads. An input image
// that is also the image being written is read from a copy, since the stencils read neighbours; an input of
// another pixel type than its result is read from a copy in the result's type.
// Tests: tests/reconstruction/FiniteDifferencesTest, LaplaceOperatorTest.
#include "reconstruction/Status.h"

#include "ImageMath/ImageMath.h"

#include "Lib/SharedImageSet.h"

#include <functional>

namespace Tessarin::CT::detail {

enum class ImageAction { Skip, ZeroFill, Compute };

/// Writes image `result` from image `input`; a non-zero status stops the call.
using ImageStep = std::function<Status(SharedImage const& input, SharedImage& result, ImageAction action)>;

/// Runs `step` for every image index whose `action` is not Skip, then evaluates the output expression.
/// `numChannels` is the result's channel count as the plan sees it.
Status applyImageByImage(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr,
                         int numChannels, std::function<ImageAction(int)> const& action, ImageStep const& step);

/// Sets every channel of every pixel to the value 0 (stored through the image's shift and scale); false
/// (logged) when the image could not be written.
[[nodiscard]] bool zeroFill(SharedImage& image);

}  // namespace Tessarin::CT::detail
