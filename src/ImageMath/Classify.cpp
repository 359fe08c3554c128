/*
 * Decides how an update expression may be stored by comparing shader text rather than node types.
 * The leaves are named first; then a node counts as a given operation when its text equals that
 * operation's text built from its children. The root is split into the side reading the output and
 * the other side, whose Variable occurrences are counted along with how many are linear.
 */
#include "ImageMath/Classify.h"

#include "ImageMath/ImgOps.h"

#include "Core/Log.h"
#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath {
namespace internal {

template <typename Op>
bool isBinaryOp(GlExprInterface const& node) {
  auto children = getChildrenNoOpNodes(node);
  if (children.size() != 2) return false;
  return skipNoOpNodes(node).evalString(false) ==
         Op().evalString(children[0]->evalString(false), children[1]->evalString(false));
}

// The template bodies live in this source file, so other files can link only the operations
// instantiated here.
template bool isBinaryOp<ImgOps::add>(GlExprInterface const&);
template bool isBinaryOp<ImgOps::mult>(GlExprInterface const&);
template bool isBinaryOp<ImgOps::divide>(GlExprInterface const&);

namespace {

int countVariables(GlExprInterface const& node) {
  if (isVariable(node)) return 1;
  int n = 0;
  for (GlExprInterface const* c : getChildrenNoOpNodes(node)) n += countVariables(*c);
  return n;
}

bool isProductOrQuotient(GlExprInterface const& node) {
  return isBinaryOp<ImgOps::mult>(node) || isBinaryOp<ImgOps::divide>(node);
}

/// Walks a product/quotient node: `inverted` is the parity of denominators above it. A Variable reached
/// through products and quotients only, with even parity, is a linear occurrence; any other is counted only.
void walk(GlExprInterface const& node, bool inverted, int& count, int& linear) {
  bool quotient = isBinaryOp<ImgOps::divide>(node);
  auto children = getChildrenNoOpNodes(node);
  for (std::size_t k = 0; k < children.size(); ++k) {
    GlExprInterface const& child = *children[k];
    // Two nested denominators cancel: in s / (t / X) the flag turns true, then false again at X,
    // which counts as linear.
    bool childInverted = inverted != (quotient && k == 1);
    if (isVariable(child)) {
      ++count;
      if (!childInverted) ++linear;
    } else if (isProductOrQuotient(child)) {
      walk(child, childInverted, count, linear);
    } else {
      // Raises count without linear, so 2 * (X + s) ends with count 1, linear 0 and needs a
      // temporary.
      count += countVariables(child);
    }
  }
}

}  // namespace
}  // namespace internal

template <typename Op>
ExpressionSplittingCase classifyExpression(ExprBase const& expr, int channels, SharedImageSet const& output) {
  using namespace internal;
  int exprChannels = expr.imgDesc().channels();
  // Tested before the mismatch below, which would otherwise turn zero channels into
  // TemporaryOutput.
  if (exprChannels == 0) return OutputNotUsed;
  if (exprChannels != channels) return TemporaryOutput;
  GlExprInterface const& root = *expr.glExprInterface();
  // Must precede every text comparison below, since evalString(false) assigns no names.
  tagAndAssignNamesHelper(root, "");
  GlExprInterface const* found = nullptr;
  if (!containsOutputImage(root, output, &found)) return OutputNotUsed;
  if (!isBinaryOp<Op>(root)) return TemporaryOutput;
  auto children = getChildrenNoOpNodes(root);
  bool firstReads = containsOutputImage(*children[0], output);
  GlExprInterface const& outSide = firstReads ? *children[0] : *children[1];
  GlExprInterface const& other = firstReads ? *children[1] : *children[0];
  // Catches the output on both sides, where firstReads picked child 0.
  if (containsOutputImage(other, output)) return TemporaryOutput;
  // The output must stand bare: a scaled output differs in text from the leaf found.
  if (outSide.evalString(false) != found->evalString(false)) return TemporaryOutput;
  if (isVariable(other)) return LinearUpdate;
  if (!isProductOrQuotient(other)) return TemporaryOutput;
  int count = 0, linear = 0;
  walk(other, false, count, linear);
  if (count == 0) {
    Log::warn("", "No variable in expression");
    return TemporaryOutput;
  }
  // X * X gives count 2, linear 2 and is rejected by the count.
  return count == 1 && linear == 1 ? LinearUpdate : TemporaryOutput;
}

template ExpressionSplittingCase classifyExpression<ImgOps::add>(ExprBase const&, int, SharedImageSet const&);

}  // namespace Tessarin::ImageMath
