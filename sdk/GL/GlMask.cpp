/*
 * Turns masks into GLSL and renders them into explicit one-channel 8-bit images.
 * createExplicitMaskGl() takes the code from the built-in box test for a CroppingMask or from
 * programCode() for a mask with a GPU form; if neither gives any code, it uploads the CPU's
 * explicit mask instead. The GLSL is wrapped in a fragment shader, registered as a shader text for
 * the time of the pass, run into a new texture and removed again.
 */
#include "GL/GlMask.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "GL/StateGuard.h"
#include "Lib/CroppingMask.h"
#include "Lib/Mask.h"
#include "Lib/SharedImage.h"

#include <atomic>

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

// The cropping mask's GPU form, under the name "explicitMask".
constexpr char kCroppingMaskCode[] = R"(uniform ivec3 explicitMask_lower;
uniform ivec3 explicitMask_upper;
uniform ivec3 explicitMask_size;
uniform int explicitMask_inverted;
float explicitMask_value(ivec3 p, vec4 pixelValue) {
  bool inBox = all(greaterThanEqual(p, explicitMask_lower)) && all(lessThan(p, explicitMask_size - explicitMask_upper));
  return inBox != (explicitMask_inverted != 0) ? 1.0 : 0.0;
}
)";

// The mask code must define explicitMask_value(), which main() calls once per pixel. In a 2-D
// image the z position is fixed at 0.
std::string explicitMaskFragment(std::string const& maskCode, bool volume, bool pixelValue) {
  std::string sampler = volume ? "sampler3D" : "sampler2D";
  std::string s = "#version 450 compatibility\nout vec4 fragOut;\n";
  s += "uniform " + sampler + " image;\nuniform int _slice;\nuniform vec3 mapping;\nuniform int channels;\n";
  s += maskCode + "\n";
  s += "void main() {\n  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), " + std::string(volume ? "_slice" : "0") + ");\n";
  s += "  vec4 real = vec4(0.0);\n";
  // Without pixel values the shader never samples the image, so the source needs no GPU copy.
  if (pixelValue) {
    s += "  real = texelFetch(image, " + std::string(volume ? "p" : "p.xy") + ", 0) * mapping.x / mapping.y - vec4(mapping.z);\n";
    // Sampling a texture with fewer than four channels fills in 0 or 1, which the mapping would
    // turn into arbitrary values; the mask is promised 0 for missing channels.
    s += "  for (int c = channels; c < 4; ++c) real[c] = 0.0;\n";
  }
  s += "  float v = explicitMask_value(p, real);\n";
  // Dividing by 255 makes the normalised 8-bit target store the integer itself: 3.7 is floored to
  // 3 and stored as 3, 300 is stored as 255, and NaN becomes 0, which is outside.
  s += "  fragOut = vec4(clamp(isnan(v) ? 0.0 : floor(v), 0.0, 255.0) / 255.0);\n}\n";
  return s;
}

// Registers the operand mask text during static initialisation, so its path resolves without a
// setup call.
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
  // Tested before the dependent includes are added, so a missing source gives an empty string and
  // createExplicitMaskGl() falls back to the CPU.
  if (own.empty()) return {};
  using B = GL::MultiAbstractIncludeBase;
  std::string code;
  // GLSL needs a function declared before its use, so the dependent includes come first.
  for (GL::AbstractInclude const* dependent : mask.dependentIncludes())
    if (dependent) code += B::replaceName(dependent->includeCode(), "mask", name, B::ReplaceIdentifierPrefix) + "\n";
  return code + B::replaceName(own, "mask", name, B::ReplaceIdentifierPrefix);
}

// The cast succeeds only for an object whose class derives from both GlMask and Mask; for any
// other, setIncludeArguments() returns false.
Mask const* GlMask::owner() const { return dynamic_cast<Mask const*>(this); }

bool GlMask::setIncludeArguments(GL::Program& program, std::string const& name) {
  Mask const* mask = owner();
  return mask && mask->setIncludeArguments(program, name);
}

std::shared_ptr<SharedImage> GlMask::createExplicitMaskGl(Mask const& mask, SharedImage const& image) {
  ImageDescriptor const d = image.descriptor();
  if (!mask.isCompatible(&image) || d.size().minCoeff() < 1) {
    Log::error("GL.Mask", "The mask does not fit the image of {}", d.toString());
    return nullptr;
  }
  auto const* crop = dynamic_cast<CroppingMask const*>(&mask);
  std::string code;
  if (crop) code = kCroppingMaskCode;
  else if (mask.glMask()) code = programCode(mask, "explicitMask");
  if (code.empty()) {
    // No GPU form: the CPU's explicit image, uploaded.
    std::shared_ptr<SharedImage> cpu = mask.createExplicitMask(image);
    // Calling gl() here uploads the mask at once, so a failed upload is reported by this method
    // and not at first use.
    if (!cpu || !cpu->gl()) {
      Log::error("GL.Mask", "The mask cannot be made explicit for the image of {}", d.toString());
      return nullptr;
    }
    return cpu;
  }
  bool const volume = d.slices() > 1;
  bool const pixelValue = mask.requiresPixelValue();
  GlImage* source = pixelValue ? image.gl() : nullptr;
  if (pixelValue && !source) {
    Log::error("GL.Mask", "The mask reads pixel values, but the image has no GPU copy");
    return nullptr;
  }
  // The counter gives each pass its own text name, so two passes cannot overwrite each other's
  // shader.
  static std::atomic<int> count{0};
  std::string name = "GL/ExplicitMask_" + std::to_string(count++) + ".frag";
  GL::ShaderSources::setText(name, explicitMaskFragment(code, volume, pixelValue));
  ImageDescriptor md = d;
  md.setPixelType(PixelType::UByte);
  md.setChannels(1);
  // With shift 0 and scale 1 the stored byte is the mask value, whatever mapping the source image
  // has.
  md.setShiftAndScale(0.0, 1.0);
  auto result = std::make_shared<GlImage>(md);
  bool ok = result->valid();
  try {
    // The guard lives inside the try block, so the saved GL state is restored on an exception too.
    GL::StateGuard guard(GL::StateGuard::Program | GL::StateGuard::Textures | GL::StateGuard::Capabilities);
    GL::ImageProgram prog(name, std::string(), false, GL::ImageProgram::Normalized, GL::Program::Immediate);
    ok = ok && prog.enable();
    if (ok && source) {
      prog.setArgument("image", *source);
      prog.setArgument("mapping", source->texelMapping());
      prog.setArgument("channels", d.channels());
    }
    if (ok && crop) {
      // Upper counts from the far end: size 10, lower 2 and upper 3 keep positions 2 to 6, or all
      // others when inverted.
      prog.setArgument("explicitMask_lower", crop->lower());
      prog.setArgument("explicitMask_upper", crop->upper());
      prog.setArgument("explicitMask_size", crop->size());
      prog.setArgument("explicitMask_inverted", crop->inverted() ? 1 : 0);
    } else if (ok) {
      mask.setIncludeArguments(prog, "explicitMask");
    }
    ok = ok && prog.compute(result->texture());
    prog.unbindImages(true);
    prog.disable();
  } catch (std::exception const& e) {
    Log::error("GL.Mask", "The explicit mask program does not build: {}", e.what());
    ok = false;
  }
  // Placed after the try block so that the text is also removed when the build or the pass fails.
  GL::ShaderSources::removeText(name);
  if (!ok) {
    Log::error("GL.Mask", "The explicit mask pass failed for the image of {}", d.toString());
    return nullptr;
  }
  auto shared = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(result));
  shared->setMatrixToWorld(image.matrixToWorld());
  return shared;
}

}  // namespace Tessarin
