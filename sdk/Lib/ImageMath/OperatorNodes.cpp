#include "Lib/ImageMath/OperatorNodes.h"

#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath::internal {

namespace {
int channelsOf(GlExprInterface const* e) { return e->exprInterface()->imgDesc().channels(); }

bool isIntegerTyped(GlExprInterface const* e) {
  PixelType t = e->exprInterface()->imgDesc().pixelType();
  return t == PixelType::Int || t == PixelType::UInt;
}

/// The operand text as a value of the node's type (broadcast of a one-channel operand). Integer operands
/// (int constants) are converted too: pow(float, int) has no overload everywhere.
std::string promote(std::string const& text, int from, int to, bool integer = false) {
  if (from == to && !integer) return text;
  return glslType(to) + "(" + text + ")";
}
}  // namespace

ImageDescriptor BinaryOpBase::imgDesc() const {
  ImageDescriptor d = combineImageDescriptors({lhs()->exprInterface()->imgDesc(), rhs()->exprInterface()->imgDesc()},
                                              false);
  d.setPixelType(m_pixelType);
  return d;
}

BinaryOpBase const& BinaryOpGl::node() const { return dynamic_cast<BinaryOpBase const&>(*this); }

std::string BinaryOpGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  BinaryOpBase const& n = node();
  ImgOps::BinaryImgOpGl const& op = *n.op();
  std::string a = n.lhs()->evalString(false);
  std::string b = n.rhs()->evalString(false);
  int na = channelsOf(n.lhs());
  int nb = channelsOf(n.rhs());
  int c = std::max(na, nb);
  std::string type = glslType(c);
  switch (op.glslForm()) {
    case ImgOps::GlslForm::Operator: return op.evalString(a, b);
    case ImgOps::GlslForm::Function:
      return op.evalString(promote(a, na, c, isIntegerTyped(n.lhs())), promote(b, nb, c, isIntegerTyped(n.rhs())));
    case ImgOps::GlslForm::Comparison:
      // The relational functions take vectors only: one channel compares as vec2 and keeps component x.
      if (c == 1) return "float(" + op.evalString("vec2(" + a + ")", "vec2(" + b + ")") + ".x)";
      return type + "(" + op.evalString(type + "(" + a + ")", type + "(" + b + ")") + ")";
    case ImgOps::GlslForm::Conjunction:
      if (c == 1) return "float(" + op.evalString("bool(" + a + ")", "bool(" + b + ")") + ")";
      return "(" + type + "(notEqual(" + type + "(" + a + "), " + type + "(0.0))) * " + type + "(notEqual(" + type +
             "(" + b + "), " + type + "(0.0))))";
    case ImgOps::GlslForm::DivideIfNotZero:
      if (c == 1) return op.evalString(a, b);
      // Per channel, as on the CPU: a zero channel of the divisor gives 0 in that channel only.
      return "((" + type + "(notEqual(" + type + "(" + b + "), " + type + "(0.0))) * (" + a + "))/(" + type + "(" +
             b + ") + " + type + "(equal(" + type + "(" + b + "), " + type + "(0.0)))))";
  }
  return op.evalString(a, b);
}





std::vector<GlExprInterface const*> BinaryOpGl::children() const { return {node().lhs(), node().rhs()}; }

ImageDescriptor UnaryOpBase::imgDesc() const {
  ImageDescriptor d = operand()->exprInterface()->imgDesc();
  d.setPixelType(m_pixelType);
  return d;
}

UnaryOpBase const& UnaryOpGl::node() const { return dynamic_cast<UnaryOpBase const&>(*this); }

std::string UnaryOpGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  return node().op()->evalString(node().operand()->evalString(false));
}
std::vector<GlExprInterface const*> UnaryOpGl::children() const { return {node().operand()}; }

}  // namespace Tessarin::ImageMath::internal
