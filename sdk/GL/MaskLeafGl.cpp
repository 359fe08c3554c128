/*
 * Generates the GLSL for a mask leaf and uploads its uniforms. tagAndAssignNames() has to run
 * first, because the call text, the global definitions and the uniform upload all build on the
 * name it stores.
 */
#include "GL/MaskLeafGl.h"

#include "GL/GlMask.h"
#include "Lib/ImageMath/Runtime.h"
#include "Lib/Mask.h"

namespace Tessarin::ImageMath::internal {

// Cross-cast to the sibling base that holds mask and operand; it throws std::bad_cast if the
// concrete object does not also derive from MaskLeafBase.
MaskLeafBase const& MaskLeafGl::node() const { return dynamic_cast<MaskLeafBase const&>(*this); }

std::string MaskLeafGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  if (!node().mask()) return "1.0";
  GlExprInterface const* operand = node().operand();
  int const n = operand->exprInterface()->imgDesc().channels();
  std::string value = operand->evalString(false);
  std::string vec4;
  // The mask function takes a vec4, so missing channels are padded with zeros: two channels give
  // mask0_value(imgmathPos, vec4(v, 0.0, 0.0)).
  switch (n) {
    case 1: vec4 = "vec4(" + value + ", 0.0, 0.0, 0.0)"; break;
    case 2: vec4 = "vec4(" + value + ", 0.0, 0.0)"; break;
    case 3: vec4 = "vec4(" + value + ", 0.0)"; break;
    case 4: vec4 = "vec4(" + value + ")"; break;
    default: return "";  // more than four channels: no GPU text, the GPU declines
  }
  return m_name + "_value(imgmathPos, " + vec4 + ")";
}

void MaskLeafGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  node().operand()->tagAndAssignNames(tags, counters, prefix);
  // The prefix is kept so that setArguments() can map the stored name to the prefix it is called
  // with.
  m_prefix = prefix;
  int& count = counters[typeid(MaskLeafGl)];
  m_name = prefix + "mask" + std::to_string(count++);
}

void MaskLeafGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                          std::string const& prefix) const {
  node().operand()->getUniformDefinitionList(out, indices, prefix);
  if (auto mask = node().mask()) out += GlMask::programCode(*mask, m_name) + "\n";
}

bool MaskLeafGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const {
  bool any = CompositeGl::setArguments(program, indices, prefix);
  // The mask call stands left of ||, so it runs even when the operand has already set something.
  if (auto mask = node().mask()) any = mask->setIncludeArguments(program, renamed(m_name, m_prefix, prefix)) || any;
  return any;
}

// children() lists just the leaf's operand, so images read by an operand mask's own expression
// have to be found here.
bool MaskLeafGl::readsImageBesidesChildren(void const* image) const {
  auto const* operandMask = dynamic_cast<OperandMaskBase const*>(node().mask().get());
  return operandMask && operandMask->operand() && containsOutputImage(*operandMask->operand(), image);
}

std::vector<GlExprInterface const*> MaskLeafGl::children() const { return {node().operand()}; }

}  // namespace Tessarin::ImageMath::internal
