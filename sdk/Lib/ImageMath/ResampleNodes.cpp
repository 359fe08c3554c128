/*
 * Writes the GLSL that reads an operand's texture at positions mapped from the target pixel, and
 * uploads the mapping matrix. Naming has to run first, because the stored name appears in the
 * uniform, the sampling statements, the value text and the upload. The sampling statements leave a
 * vec4 local, which evalString passes to the operand to be turned into its value.
 */
#include "Lib/ImageMath/ResampleNodes.h"

#include "Lib/ImageMath/Runtime.h"

#include <typeinfo>

namespace Tessarin::ImageMath::internal {

// Casts across to the CPU half of the same object; std::bad_cast is thrown if the concrete class
// does not also derive from ResampleBase.
ResampleBase const& ResampleGl::node() const { return dynamic_cast<ResampleBase const&>(*this); }

bool ResampleGl::declines() const {
  for (auto const& d : node().deformations())
    if (d) return true;
  return false;
}

std::string ResampleGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  if (declines()) return "";
  return node().operandValue(m_name + "Sample");
}

void ResampleGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  node().operand()->tagAndAssignNames(tags, counters, prefix);
  // Every node has its own map, so no two share a name.
  m_prefix = prefix;
  // The counter is shared by the resampling nodes of one naming pass, so with prefix "p" the first
  // two become presample0 and presample1.
  int& count = counters[typeid(ResampleGl)];
  m_name = prefix + "resample" + std::to_string(count++);
  tags[TaggingIndex{this, "resample"}] = m_name;
}

void ResampleGl::getUniformDefinitionList(std::string& out, std::vector<int> const& indices,
                                          std::string const& prefix) const {
  node().operand()->getUniformDefinitionList(out, indices, prefix);
  out += "uniform mat4 " + m_name + ";\n";
}

void ResampleGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                           std::string const& prefix) const {
  GlExprInterface const* operand = node().operand();
  operand->getVariableDefinitionList(out, indices, prefix);
  // The operand's own definitions are already written at this point; only the sampling locals are
  // left out, matching the empty value text.
  if (declines()) return;
  std::string const& n = m_name;
  std::string const s = node().operandSampler();
  ExprInterface const* e = operand->exprInterface();
  bool const volume = e && e->imgDesc().slices() > 1;
  out += "  vec3 " + n + "Pos = (" + n + " * vec4(vec3(imgmathPos), 1.0)).xyz;\n";
  // textureSize of a 2D sampler is an ivec2, so a depth of 1 is added and the vec3 arithmetic
  // below works for images and volumes alike.
  out += "  ivec3 " + n + "Size = " + (volume ? "textureSize(" + s + ", 0)" : "ivec3(textureSize(" + s + ", 0), 1)") +
         ";\n";
  // Without interpolation, position 2.5 becomes voxel 3, and -0.5 becomes -1, which the clamp
  // moves to 0.
  if (node().operandInterpolates()) {
    // Integer positions are voxel centres, while texture coordinates put the centre of texel i at
    // (i + 0.5) / size: position 0 of 4 voxels samples at 0.125.
    std::string coord = "(" + n + "Pos + 0.5) / vec3(" + n + "Size)";
    out += "  vec4 " + n + "Sample = texture(" + s + ", " + (volume ? coord : "(" + coord + ").xy") + ");\n";
  } else {
    // Halves away from zero, clamped in float before the conversion to int (far positions stay defined).
    out += "  vec3 " + n + "Voxel = clamp(sign(" + n + "Pos) * floor(abs(" + n + "Pos) + 0.5), vec3(0.0), vec3(" + n +
           "Size - 1));\n";
    out += "  vec4 " + n + "Sample = texelFetch(" + s + ", " +
           (volume ? "ivec3(" + n + "Voxel)" : "ivec2(" + n + "Voxel.xy)") + ", 0);\n";
  }
}

bool ResampleGl::setArguments(GL::Program& program, std::vector<int> const& indices, std::string const& prefix) const {
  node().operand()->setArguments(program, indices, prefix);
  std::vector<Eigen::Matrix4d> const& maps = node().pixelMaps();
  // With no maps, the identity reads the operand at the target's own pixel coordinates.
  Eigen::Matrix4d const m = maps.empty() ? Eigen::Matrix4d::Identity() : maps.front();
  uploadUniform(program, renamed(m_name, m_prefix, prefix), UniformValue(Eigen::Matrix4f(m.cast<float>())));
  return true;
}

std::vector<GlExprInterface const*> ResampleGl::children() const { return {node().operand()}; }

// The operand is recognised by address, so the argument must be the very node that children()
// returned.
ChildLayout ResampleGl::childLayout(GlExprInterface const& child) const {
  return &child == node().operand() ? ChildLayout::OwnGrid : ChildLayout::Inherited;
}

}  // namespace Tessarin::ImageMath::internal
