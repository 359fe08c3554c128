#pragma once
// Classification of output expressions: whether a consumer may apply "output + g(X)" piece by piece
// (LinearUpdate: the output occurs once, as the bare leaf, and g is a product/quotient chain holding the
// Variable X exactly once in a numerator position), must collect its result in a temporary first
// (TemporaryOutput: every other shape that reads the output, or a channel mismatch), or may collect it in
// the output itself (OutputNotUsed). output + s / X is not linear in X and is TemporaryOutput.
// Tests: tests/ImageMath/ClassifyTest.
#include "Lib/ImageMath/ExprBase.h"
#include "Lib/ImageMath/GlExprInterface.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ImageMath {

enum ExpressionSplittingCase : int { OutputNotUsed = 0, LinearUpdate = 1, TemporaryOutput = 2 };

/// Names the expression's leaves (so that texts compare by what they read), then classifies it. Logs the
/// warning "No variable in expression" when the update side holds no Variable.
template <typename Op>
ExpressionSplittingCase classifyExpression(ExprBase const& expr, int channels, SharedImageSet const& output);

namespace internal {
/// Whether the node (pass-through wrappers skipped) is a binary node of Op: its text equals Op's text of its
/// two children's texts. Leaves must be named first.
template <typename Op>
bool isBinaryOp(GlExprInterface const& node);
}  // namespace internal

}  // namespace Tessarin::ImageMath
