#pragma once
// A GLSL rendering of an expression tree: its leaves named under a prefix, the uniform declarations, the
// helper variable definitions and the expression text, and a complete fragment shader evaluating it into
// a vec4 output (the program contract of GlExprInterface.h). Compiling and running it is the GL layer's.
#include "Lib/ImageMath/GlExprInterface.h"

#include <string>
#include <vector>

namespace Tessarin::ImageMath {

class GlExpr {
public:
  /// Names the tree's leaves (with `prefix`) and takes its texts. The tree must outlive this object for
  /// setIncludeArguments.
  explicit GlExpr(internal::GlExprInterface const& root, std::string prefix = "");

  std::string const& uniforms() const { return m_uniforms; }
  std::string const& variables() const { return m_variables; }
  std::string const& expression() const { return m_expression; }
  int channels() const { return m_channels; }
  /// The expression as a vec4 (missing channels 0).
  std::string expressionVec4() const;

  /// "#version 450" fragment shader writing the expression to "imgmathOut"; `defineVarval` adds a
  /// "uniform vec4 varval" for trees with Variables.
  std::string fragmentShader(bool defineVarval = false) const;

  void setIndices(std::vector<int> indices) { m_indices = std::move(indices); }
  std::vector<int> const& indices() const { return m_indices; }
  /// Uploads the tree's uniforms and textures under the given prefix.
  bool setIncludeArguments(GL::Program& program, std::string const& prefix) const;

private:
  internal::GlExprInterface const* m_root;
  std::string m_prefix;
  std::vector<int> m_indices;
  std::string m_uniforms;
  std::string m_variables;
  std::string m_expression;
  int m_channels = 1;
};

}  // namespace Tessarin::ImageMath
