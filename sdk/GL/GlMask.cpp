#include "GL/GlMask.h"

#include "Core/Log.h"
#include "GL/ShaderSources.h"
#include "Lib/Mask.h"

namespace Tessarin {

namespace {

constexpr char kOperandMaskPath[] = "TessarinLib/ImageMath/OpenGL/ImageMathOperandMask.glh";

// The operand mask: the expression include ("maskExpr", see ImageMath::OperandMask) evaluated with the
// pixel value converted to the expression's value type: integers truncate toward zero and saturate to the
// type's range [shift, shift + scale]. The result truncates toward zero; negative values give 0.
constexpr char kOperandMaskCode[] = R"(uniform bool maskMaskInteger;
uniform float maskMaskTypeShift;
uniform float maskMaskTypeScale;
float mask_value(ivec3 position, vec4 pixelValue) {
  vec4 v = pixelValue;
  if (maskMaskInteger) {
    v = mix(v, vec4(0.0), isnan(v));
    v = clamp(trunc(v), vec4(maskMaskTypeShift), vec4(maskMaskTypeShift + maskMaskTypeScale));
  }
  float r = maskExpr_value(position, v).x;
  return isnan(r) ? 0.0 : max(trunc(r), 0.0);
}
)";

struct Registrar {
  Registrar() { GL::ShaderSources::setText(kOperandMaskPath, kOperandMaskCode); }
} const g_registrar;

}  // namespace

GlMask::GlMask(std::string includePath) : MultiIncludable("mask"), m_includePath(std::move(includePath)) {}

GlMask::~GlMask() = default;

std::string GlMask::multiIncludeCode() const {
  if (auto text = GL::ShaderSources::resolve(m_includePath)) return *text;
  Log::error("GL.Mask", "Cannot resolve the mask source \"{}\"", m_includePath);
  return {};
}

std::string GlMask::programCode(Mask const& mask, std::string const& name) {
  GlMask const* gl = mask.glMask();
  if (!gl) return {};
  std::string own = gl->multiIncludeCode();
  if (own.empty()) return {};
  using B = GL::MultiAbstractIncludeBase;
  std::string code;
  for (GL::AbstractInclude const* dependent : mask.dependentIncludes())
    if (dependent) code += B::replaceName(dependent->includeCode(), "mask", name, B::ReplaceIdentifierPrefix) + "\n";
  return code + B::replaceName(own, "mask", name, B::ReplaceIdentifierPrefix);
}

Mask const* GlMask::owner() const { return dynamic_cast<Mask const*>(this); }

bool GlMask::setIncludeArguments(GL::Program& program, std::string const& name) {
  Mask const* mask = owner();
  return mask && mask->setIncludeArguments(program, name);
}

}  // namespace Tessarin
