/*
 * Collects the GLSL pieces of an expression tree once, at construction, and joins them into a
 * fragment shader on request. Argument upload goes back to the tree itself.
 */
#include "Lib/ImageMath/GlExpr.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/Runtime.h"

namespace Tessarin::ImageMath {

GlExpr::GlExpr(internal::GlExprInterface const& root, std::string prefix) : m_root(&root), m_prefix(std::move(prefix)) {
  // Naming comes first because the declarations, definitions and expression text below all use the
  // names. The index list is still empty here; one set later reaches only setIncludeArguments.
  internal::tagAndAssignNamesHelper(root, m_prefix);
  root.getUniformDefinitionList(m_uniforms, m_indices, m_prefix);
  root.getVariableDefinitionList(m_variables, m_indices, m_prefix);
  m_expression = root.evalString(false);
  if (ExprInterface const* e = root.exprInterface()) m_channels = e->imgDesc().channels();
}

std::string GlExpr::expressionVec4() const {
  switch (m_channels) {
    case 1: return "vec4(" + m_expression + ", 0.0, 0.0, 0.0)";
    case 2: return "vec4(" + m_expression + ", 0.0, 0.0)";
    case 3: return "vec4(" + m_expression + ", 0.0)";
  }
  return "vec4(" + m_expression + ")";
}

std::string GlExpr::fragmentShader(bool defineVarval) const {
  std::string s = "#version 450\n";
  s += m_uniforms;
  if (defineVarval) s += "uniform vec4 varval;\n";
  s += "uniform ivec3 imgmathSize;\nuniform int imgmathSlice;\nout vec4 imgmathOut;\n";
  s += "void main() {\n";
  s += "  ivec3 imgmathPos = ivec3(ivec2(gl_FragCoord.xy), imgmathSlice);\n";
  // Adding 0.5 gives the pixel centre: x = 0 at width 4 becomes 0.125.
  s += "  vec3 imgmathCoord = (vec3(imgmathPos) + 0.5) / vec3(imgmathSize);\n";
  // Placed after position and coordinate, so these definitions can use both.
  s += m_variables;
  s += "  imgmathOut = " + expressionVec4() + ";\n}\n";
  return s;
}

bool GlExpr::setIncludeArguments(GL::Program& program, std::string const& prefix) const {
  return m_root->setArguments(program, m_indices, prefix);
}

}  // namespace Tessarin::ImageMath
