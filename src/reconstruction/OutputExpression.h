#pragma once
// Preparing a write through an output expression. An operation that writes R into `out` through outExpr
// (Variable = R) asks checkOutExprAndCreateUpdateExprAndTmpOut for
//  - an update expression "target + Variable" through which further partial results add into target,
//  - a temporary output when outExpr reads `out` in a way that forbids writing R there first
//    (or, with forceTmpOut, whenever outExpr reads `out`).
// Protocol: target = temporary or out. No update expression and outExpr given: apply outExpr once per
// partial result (it is linear in the Variable). Otherwise write R into target (parts added through the
// update expression), then evaluate outExpr into out with the Variable bound to target.
// Tests: tests/reconstruction/OutputExpressionTest.
#include "ImageMath/ImageMath.h"
#include "reconstruction/Status.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"

#include <memory>
#include <string_view>
#include <utility>

namespace Tessarin::CT::detail {

using UpdateExprAndTmpOut = std::pair<std::shared_ptr<ImageMath::ExprBase>, std::unique_ptr<SharedImageSet>>;

UpdateExprAndTmpOut checkOutExprAndCreateUpdateExprAndTmpOut(ImageMath::ExprBase const* outExpr,
                                                             SharedImageSet& out, int numChannels,
                                                             bool forceTmpOut);

/// The leaf the framework makes over its own sets: not raw, nearest, clamp to edge, zero border.
inline ImageMath::Array<SharedImageSet> setLeaf(SharedImageSet& set) { return ImageMath::Array<SharedImageSet>(set); }
inline ImageMath::Array<SharedImageSet const> constSetLeaf(SharedImageSet const& set) {
  return ImageMath::Array<SharedImageSet const>(set);
}

/// The status of an assignment (what operator= or assign() returned): Success when every image was written,
/// else ProcessingError with a line in `category` naming what could not be written (the engine has logged why).
template <typename Result>
Status written(Result const& result, std::string const& category, std::string_view what) {
  if (static_cast<bool>(result)) return Success;
  Log::error(category, "{} could not be written", what);
  return ProcessingError;
}

/// Evaluates expr into `out`, its Variable bound to `variable` (whole sets). ProcessingError when an image
/// could not be written (the engine logs why).
[[nodiscard]] Status evalInto(ImageMath::ExprBase const& expr, SharedImageSet& out, SharedImageSet const* variable);

}  // namespace Tessarin::CT::detail
