#include "Lib/ImageMath/WrapperNodes.h"

#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath::internal {

namespace {
int channelsOf(GlExprInterface const* e) { return e->exprInterface()->imgDesc().channels(); }
}  // namespace

UnaryWrapperBase const& SingleOperandGl::wrapper() const { return dynamic_cast<UnaryWrapperBase const&>(*this); }
UnaryWrapperBase& SingleOperandGl::wrapper() { return dynamic_cast<UnaryWrapperBase&>(*this); }

void SingleOperandGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  wrapper().operand()->tagAndAssignNames(tags, counters, prefix);
}
void SingleOperandGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                               std::string const& prefix) const {
  wrapper().operand()->getUniformDefinitionList(out, indices, prefix);
}
void SingleOperandGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                                std::string const& prefix) const {
  wrapper().operand()->getVariableDefinitionList(out, indices, prefix);
}
bool SingleOperandGl::setArguments(GL::Program& program, std::vector<int> const& indices,
                                   std::string const& prefix) const {
  return wrapper().operand()->setArguments(program, indices, prefix);
}
std::vector<GlExprInterface*> SingleOperandGl::children() { return {wrapper().operand()}; }
std::vector<GlExprInterface const*> SingleOperandGl::children() const { return {wrapper().operand()}; }

std::string CastWrapperGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  GlExprInterface const* operand = wrapper().operand();
  std::string a = operand->evalString(false);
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
  std::string first = channelsOf(n.condition()) == 1 ? c : "(" + c + ").x";
  return "((float(" + first + ") != 0.0) ? (" + type + "(" + l + ")) : (" + type + "(" + r + ")))";
}
void SelectGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  node().condition()->tagAndAssignNames(tags, counters, prefix);
  node().lhs()->tagAndAssignNames(tags, counters, prefix);
  node().rhs()->tagAndAssignNames(tags, counters, prefix);
}
void SelectGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                        std::string const& prefix) const {
  for (GlExprInterface const* c : children()) c->getUniformDefinitionList(out, indices, prefix);
}
void SelectGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                         std::string const& prefix) const {
  for (GlExprInterface const* c : children()) c->getVariableDefinitionList(out, indices, prefix);
}
bool SelectGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const {
  bool any = false;
  for (GlExprInterface const* c : children())
    if (c->setArguments(program, indices, prefix)) any = true;
  return any;
}
ChildLayout SelectGl::childLayout(GlExprInterface const& child) const {
  return &child == node().condition() ? ChildLayout::OwnChannels : ChildLayout::Inherited;
}
std::vector<GlExprInterface*> SelectGl::children() {
  auto& n = const_cast<SelectBase&>(node());
  return {n.condition(), n.lhs(), n.rhs()};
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
  return "";
}

}  // namespace Tessarin::ImageMath::internal
