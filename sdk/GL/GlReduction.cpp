/*
 * Reduces an image to one minimum, maximum or average per channel, optionally within a mask. A
 * render pass copies the texels into a four-channel float image whose alpha holds the mask
 * decision; reduce() downloads that image and folds it on the CPU. The shader text is generated
 * for the kind of mask and image, and the programs are cached by that text, so repeated calls with
 * the same combination compile nothing.
 */
#include "GL/GlReduction.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/GlMask.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "GL/StateGuard.h"
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImage.h"

#include <cmath>
#include <limits>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.Reduction";
// This prefix ties three places together: the code generated for the mask, the call to its _value
// function in the shader, and the setting of its arguments before the pass.
constexpr char kMaskName[] = "reductionMask";

// rgb: the texel's first three channels as sampled; a: 1 inside the mask, else 0.
std::string fragmentText(std::string const& maskCode, bool explicitMask, bool volume) {
  // The text depends on the arguments alone, so equal arguments give the equal text that program()
  // uses as its key.
  std::string s = "#version 450 compatibility\nout vec4 fragOut;\n";
  std::string sampler = volume ? "sampler3D" : "sampler2D";
  s += "uniform " + sampler + " image;\nuniform int _slice;\nuniform vec3 mapping;\nuniform int channels;\n";
  if (explicitMask) s += "uniform " + sampler + " maskImage;\n";
  s += maskCode + "\n";
  s += "void main() {\n  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), " + std::string(volume ? "_slice" : "0") + ");\n";
  std::string at = volume ? "p" : "p.xy";
  s += "  vec4 t = texelFetch(image, " + at + ", 0);\n  float inside = 1.0;\n";
  if (explicitMask) {
    s += "  inside = texelFetch(maskImage, " + at + ", 0).r > 0.0 ? 1.0 : 0.0;\n";
  } else if (!maskCode.empty()) {
    s += "  vec4 real = t * mapping.x / mapping.y - vec4(mapping.z);\n";
    // Texture reads fill absent channels with 0 or 1, and the shift has moved them since; the mask
    // code gets plain zeros instead.
    s += "  for (int c = channels; c < 4; ++c) real[c] = 0.0;\n";
    s += "  inside = " + std::string(kMaskName) + "_value(p, real) > 0.0 ? 1.0 : 0.0;\n";
  }
  // The mapping is applied for the mask only. The texel goes out unmapped, so the values reduce()
  // returns are in sampled units.
  s += "  fragOut = vec4(t.rgb, inside);\n}\n";
  return s;
}

}  // namespace

GlReduction::GlReduction(int op) : m_operator(op) {}

GlReduction::~GlReduction() = default;

GL::ImageProgram* GlReduction::program(std::string const& maskCode, bool explicitMask, bool volume) {
  std::string text = fragmentText(maskCode, explicitMask, volume);
  // The entry found may hold null, when this text failed to build before.
  if (auto it = m_programs.find(text); it != m_programs.end()) return it->second.get();
  std::string name = "GL/Reduction" + std::to_string(m_operator) + "_" + std::to_string(m_sourceCount++) + ".frag";
  GL::ShaderSources::setText(name, text);
  std::unique_ptr<GL::ImageProgram> p;
  try {
    p = std::make_unique<GL::ImageProgram>(name, std::string(), false, GL::ImageProgram::Normalized,
                                           GL::Program::Immediate);
  } catch (std::exception const& e) {
    Log::error(kCategory, "The reduction program does not build: {}", e.what());
  }
  GL::ImageProgram* raw = p.get();
  // Stored even when null, so a text that does not build is compiled and logged only once. The map
  // owns the program; callers get the raw pointer taken before the move.
  m_programs.emplace(text, std::move(p));
  return raw;
}

// Returns one value per channel, or an empty vector on failure and when the mask admits no pixel,
// so callers must check for empty before indexing. A null mask means the whole image.
std::vector<double> GlReduction::reduce(SharedImage const& image, Mask const* mask) {
  ImageDescriptor const d = image.descriptor();
  int const channels = d.channels();
  // Three channels at most, because the fourth channel of the pass output carries the mask
  // decision.
  if (channels < 1 || channels > 3 || d.size().minCoeff() < 1) {
    Log::error(kCategory, "Cannot reduce an image of {}", d.toString());
    return {};
  }
  if (mask && !mask->isCompatible(&image)) {
    Log::error(kCategory, "The mask does not fit the image of {}", d.toString());
    return {};
  }
  GlImage* gl = image.gl();
  if (!gl || !gl->valid()) {
    Log::error(kCategory, "The image has no GPU copy");
    return {};
  }
  bool const volume = d.slices() > 1;

  // A mask without GPU form is applied through its explicit image.
  std::shared_ptr<SharedImage> explicitImage;
  std::string maskCode;
  if (mask && mask->glMask()) {
    maskCode = GlMask::programCode(*mask, kMaskName);
    // Empty code must stop here: the shader generated from it would treat every pixel as inside
    // and so ignore the mask.
    if (maskCode.empty()) return {};
  } else if (mask) {
    explicitImage = mask->createExplicitMask(image);
    if (!explicitImage) {
      Log::error(kCategory, "The mask cannot be made explicit for the image of {}", d.toString());
      return {};
    }
  }
  GL::ImageProgram* prog = program(maskCode, explicitImage != nullptr, volume);
  if (!prog) return {};

  Eigen::Vector3i const size = d.size();
  // The cast comes first so that the whole product is computed as size_t; 1024 x 1024 x 512 pixels
  // with four channels is 2^31, one more than a 32-bit int holds.
  std::vector<float> texels(std::size_t(size[0]) * size[1] * size[2] * 4);
  {
    // Lives until the end of this block, including the early return, and is destroyed after the
    // temporary image declared below it.
    GL::StateGuard guard(GL::StateGuard::Program | GL::StateGuard::Textures | GL::StateGuard::Capabilities);
    GlImage values(PixelType::Float, size[0], size[1], size[2], 4);
    // Once ok is false, the steps chained to it are skipped, while unbindImages() still runs.
    bool ok = values.valid();
    prog->enable();
    ok = ok && prog->setArgument("image", *gl);
    prog->setArgument("mapping", gl->texelMapping());
    prog->setArgument("channels", channels);
    if (explicitImage) {
      GlImage* m = explicitImage->gl();
      ok = ok && m && prog->setArgument("maskImage", *m);
    } else if (mask && !maskCode.empty()) {
      mask->setIncludeArguments(*prog, kMaskName);
    }
    ok = ok && prog->compute(values.texture());
    prog->unbindImages();
    ok = ok && values.texture().download(texels.data());
    if (!ok) {
      Log::error(kCategory, "The reduction pass failed");
      return {};
    }
  }

  std::vector<double> acc(channels, m_operator == Min   ? std::numeric_limits<double>::infinity()
                                    : m_operator == Max ? -std::numeric_limits<double>::infinity()
                                                        : 0.0);
  // Marks channels that have received a number. Without it, a minimum over pixels that are all
  // +infinity would look the same as no value at all.
  std::vector<bool> found(channels, false);
  std::size_t inside = 0;
  std::size_t const n = texels.size() / 4;
  for (std::size_t i = 0; i < n; ++i) {
    float const* t = &texels[4 * i];
    if (!(t[3] > 0.5f)) continue;
    ++inside;
    for (int c = 0; c < channels; ++c) {
      double v = t[c];
      if (m_operator == Average) {
        // A NaN pixel makes the average NaN, while minimum and maximum skip it: 2, NaN, 4 gives 2,
        // 4 and NaN for Min, Max and Average.
        acc[c] += v;
      } else if (!std::isnan(v) && (!found[c] || (m_operator == Min ? v < acc[c] : v > acc[c]))) {
        acc[c] = v;
        found[c] = true;
      }
    }
  }
  // Checked before the division below, which would otherwise be 0 / 0.
  if (inside == 0) {
    Log::warn(kCategory, "The mask admits no pixel of the image of {}", d.toString());
    return {};
  }
  if (m_operator == Average)
    for (double& a : acc) a /= double(inside);
  // Pixels were admitted but this channel held nothing except NaN, so the infinity it started from
  // must not be returned as a result.
  for (int c = 0; c < channels; ++c)
    if (m_operator != Average && !found[c]) acc[c] = std::numeric_limits<double>::quiet_NaN();
  return acc;
}

}  // namespace Tessarin
