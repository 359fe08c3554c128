#include "GL/GlConvolutionFilter.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"

#include <mutex>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.ConvolutionFilter";
constexpr char kSourceName[] = "GL/ConvolutionFilter.frag";

constexpr char kSource[] = R"(#version 450 compatibility
// 2-D convolution of every slice with a kernel texture, in real units.
out vec4 fragOut;
#ifdef SAMPLER_3D
uniform sampler3D texIn;
uniform int _slice;
#else
uniform sampler2D texIn;
#endif
uniform sampler2D texKernel;
uniform ivec2 kernelSize;
uniform ivec2 kernelCentre;
uniform vec2 kernelMapping;  // scale, shift of the kernel's stored values
uniform vec3 inMapping;      // texel-to-stored factor, scale, shift
uniform vec3 outMapping;
uniform int zeroBorder;
uniform int transposed;

vec4 fetchIn(ivec2 q) {
#ifdef SAMPLER_3D
  return texelFetch(texIn, ivec3(q, _slice), 0);
#else
  return texelFetch(texIn, q, 0);
#endif
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
#ifdef SAMPLER_3D
  ivec2 size = textureSize(texIn, 0).xy;
#else
  ivec2 size = textureSize(texIn, 0);
#endif
  vec4 acc = vec4(0.0);
  for (int j = 0; j < kernelSize.y; ++j) {
    for (int i = 0; i < kernelSize.x; ++i) {
      ivec2 off = ivec2(i, j) - kernelCentre;
      ivec2 q = transposed != 0 ? p + off : p - off;
      if (any(lessThan(q, ivec2(0))) || any(greaterThanEqual(q, size))) {
        if (zeroBorder != 0) continue;
        q = clamp(q, ivec2(0), size - 1);
      }
      float k = texelFetch(texKernel, ivec2(i, j), 0).r / kernelMapping.x - kernelMapping.y;
      acc += k * (fetchIn(q) * inMapping.x / inMapping.y - inMapping.z);
    }
  }
  fragOut = (acc + outMapping.z) * outMapping.y / outMapping.x;
}
)";

}  // namespace

GlConvolutionFilter::GlConvolutionFilter(GL::Framebuffer* framebuffer, bool zeroBorder)
    : m_framebuffer(framebuffer), m_zeroBorder(zeroBorder) {
  static std::once_flag registered;
  std::call_once(registered, [] { GL::ShaderSources::setText(kSourceName, kSource); });
}

GlConvolutionFilter::~GlConvolutionFilter() = default;

bool GlConvolutionFilter::setKernel(GlImage const* kernel) {
  m_kernel = nullptr;
  if (!kernel) return false;
  auto const& d = kernel->descriptor();
  PixelType const t = d.pixelType();
  if (!kernel->valid() || kernel->isInteger() || kernel->texture().target() != GL::TextureTarget::Texture2D ||
      d.channels() != 1 || d.width() < 1 || d.height() < 1 ||
      !(t == PixelType::Float || t == PixelType::HalfFloat || t == PixelType::Double) || d.scale() == 0.0) {
    Log::error(kCategory, "Kernel refused: a one-channel 2-D float image is needed (got {}x{}x{}, {} channels)",
               d.width(), d.height(), d.slices(), d.channels());
    return false;
  }
  m_kernel = kernel;
  return true;
}

GL::ImageProgram* GlConvolutionFilter::program(bool is3D) {
  auto& slot = is3D ? m_program3D : m_program2D;
  if (!slot) {
    try {
      slot = std::make_unique<GL::ImageProgram>(kSourceName, GL::ImageProgram::genericSamplerDefine(is3D), false,
                                                GL::ImageProgram::Normalized, GL::Program::Immediate);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Convolution program does not build: {}", e.what());
      return nullptr;
    }
  }
  slot->attach(m_framebuffer);
  return slot.get();
}

bool GlConvolutionFilter::compute(GlImage const& in, GlImage& out, bool transposed) {
  if (!m_kernel) {
    Log::error(kCategory, "No valid kernel");
    return false;
  }
  if (&in == &out || in.texture().id() == out.texture().id()) {
    Log::error(kCategory, "Input and output images should not be the same!");
    return false;
  }
  auto const& di = in.descriptor();
  auto const& dout = out.descriptor();
  if (!in.valid() || !out.valid() || di.width() != dout.width() || di.height() != dout.height() ||
      di.slices() != dout.slices()) {
    Log::error(kCategory, "Input and output images do not have matching sizes");
    return false;
  }
  if (in.isInteger() || out.isInteger() || di.scale() == 0.0 || dout.scale() == 0.0) {
    Log::error(kCategory, "Integer textures and zero intensity scales cannot be filtered");
    return false;
  }
  bool const is3D = in.texture().target() != GL::TextureTarget::Texture2D;
  GL::ImageProgram* prog = program(is3D);
  if (!prog || !prog->enable()) return false;
  GlImageParameters inParams(const_cast<GlImage&>(in), GL_NEAREST, GL_CLAMP_TO_EDGE);
  auto const& dk = m_kernel->descriptor();
  prog->setArgument("texIn", in);
  prog->setArgument("texKernel", *m_kernel);
  prog->setArgument("kernelSize", Eigen::Vector2i(dk.width(), dk.height()));
  prog->setArgument("kernelCentre", Eigen::Vector2i(dk.width() / 2, dk.height() / 2));
  prog->setArgument("kernelMapping", Eigen::Vector2f(float(dk.scale()), float(dk.shift())));
  prog->setArgument("inMapping", in.texelMapping());
  prog->setArgument("outMapping", out.texelMapping());
  prog->setArgument("zeroBorder", m_zeroBorder ? 1 : 0);
  prog->setArgument("transposed", transposed ? 1 : 0);
  bool const ok = prog->compute(out.texture());
  prog->unbindImages(true);
  prog->disable();
  if (!ok) Log::error(kCategory, "Convolution pass failed");
  return ok;
}

}  // namespace Tessarin
