/*
 * Builds the GPU text of the cast, device-strategy, select and variable nodes by asking the
 * operands for their text and wrapping it. When names are requested, the naming helper runs on the
 * node first; the operands are then evaluated with assignNames false, so naming starts once, at
 * the outermost call.
 */
#include "Lib/ImageMath/WrapperNodes.h"

#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath::internal {

namespace {
int channelsOf(GlExprInterface const* e) { return e->exprInterface()->imgDesc().channels(); }
}  // namespace

// A cross cast to the CPU base of the same object, so the concrete node must derive from both
// halves; otherwise the reference cast throws std::bad_cast.
UnaryWrapperBase const& SingleOperandGl::wrapper() const { return dynamic_cast<UnaryWrapperBase const&>(*this); }
UnaryWrapperBase& SingleOperandGl::wrapper() { return dynamic_cast<UnaryWrapperBase&>(*this); }
std::vector<GlExprInterface const*> SingleOperandGl::children() const { return {wrapper().operand()}; }

std::string CastWrapperGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  GlExprInterface const* operand = wrapper().operand();
  std::string a = operand->evalString(false);
  // GLSL has no one-component vectors, so one channel goes through the scalar bool or int, while
  // three channels go through bvec3 or ivec3.
  int n = channelsOf(operand);
  std::string type = glslType(n);
  switch (m_castType) {
    case Bool: return n == 1 ? "float(bool(" + a + "))" : type + "(bvec" + std::to_string(n) + "(" + a + "))";
    case Int: return n == 1 ? "float(int(" + a + "))" : type + "(ivec" + std::to_string(n) + "(" + a + "))";
    case Float: break;
  }
  return type + "(" + a + ")";
}

std::string DeviceStrategyWrapperGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  return wrapper().operand()->evalString(false);
}

SelectBase const& SelectGl::node() const { return dynamic_cast<SelectBase const&>(*this); }

std::string SelectGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  SelectBase const& n = node();
  std::string c = n.condition()->evalString(false);
  std::string l = n.lhs()->evalString(false);
  std::string r = n.rhs()->evalString(false);
  int channels = std::max(channelsOf(n.lhs()), channelsOf(n.rhs()));
  std::string type = glslType(channels);
  // The parentheses make .x apply to the whole condition: without them, a + b would become a +
  // b.x.
  std::string first = channelsOf(n.condition()) == 1 ? c : "(" + c + ").x";
  return "((float(" + first + ") != 0.0) ? (" + type + "(" + l + ")) : (" + type + "(" + r + ")))";
}
ChildLayout SelectGl::childLayout(GlExprInterface const& child) const {
  return &child == node().condition() ? ChildLayout::OwnChannels : ChildLayout::Inherited;
}
std::vector<GlExprInterface const*> SelectGl::children() const {
  return {node().condition(), node().lhs(), node().rhs()};
}

std::string VariableGl::evalString(bool) const {
  switch (exprInterface()->imgDesc().channels()) {
    case 1: return "varval.r";
    case 2: return "varval.rg";
    case 3: return "varval.rgb";
    case 4: return "varval";
  }
  // Reached for channel counts outside 1 to 4, which have no matching swizzle.
  return "";
}

}  // namespace Tessarin::ImageMath::internal
