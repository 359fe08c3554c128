/*
 * Convolves a one-channel image on the GPU by drawing two passes of one shader source, compiled
 * once per pass. Pass 1 stores weighted value sums and weight sums side by side in a scratch
 * texture; pass 2 sums those along columns and divides only at the end, so borders and masked
 * pixels need no kernels of their own. The SharedImage overload finds the GPU copies and the mask,
 * then hands over to the GlImage overload, which checks the images and draws. Kernels must be set
 * beforehand, or the single-tap defaults apply, and they stay in force between calls.
 */
#include "GL/GlSeparableConvolutionFilter.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "Lib/ExplicitMask.h"
#include "Lib/SharedImage.h"

#include <cmath>
#include <mutex>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.SeparableConvolution";
constexpr char kSourceName[] = "GL/SeparableConvolution.frag";

// Pass 1 (rows): (sum k w v, sum k w) into a two-channel float scratch. Pass 2 (columns): the same sums
// over the scratch, divided; a weightless neighbourhood keeps the input value.
constexpr char kSource[] = R"(#version 450 compatibility
out vec4 fragOut;
uniform sampler2D texIn;
uniform sampler2D texWeights;
uniform sampler2D texScratch;
uniform int useWeights;
uniform int radius;
uniform float taps[63];
uniform vec3 inMapping;   // texel-to-stored factor, scale, shift
uniform vec3 outMapping;

float valueAt(ivec2 q) { return texelFetch(texIn, q, 0).r * inMapping.x / inMapping.y - inMapping.z; }
float weightAt(ivec2 q) { return useWeights != 0 ? floor(texelFetch(texWeights, q, 0).r * 255.0 + 0.5) : 1.0; }

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 size = textureSize(texIn, 0);
#if PASS == 1
  vec2 acc = vec2(0.0);
  for (int k = -radius; k <= radius; ++k) {
    ivec2 q = ivec2(p.x + k, p.y);
    if (q.x < 0 || q.x >= size.x) continue;
    float w = taps[k + radius] * weightAt(q);
    acc += vec2(w * valueAt(q), w);
  }
  fragOut = vec4(acc, 0.0, 0.0);
#else
  vec2 acc = vec2(0.0);
  for (int k = -radius; k <= radius; ++k) {
    ivec2 q = ivec2(p.x, p.y + k);
    if (q.y < 0 || q.y >= size.y) continue;
    acc += taps[k + radius] * texelFetch(texScratch, q, 0).rg;
  }
  float v = acc.y > 0.0 ? acc.x / acc.y : valueAt(p);
  fragOut = vec4((v + outMapping.z) * outMapping.y / outMapping.x);
#endif
}
)";

// An odd count gives a centre tap. The shader reads taps[k + radius] for k from -radius to radius,
// with radius = size / 2: 5 taps give radius 2 and entries 0 to 4, while 4 taps would also give
// radius 2 and read one entry past the kernel.
bool oddAndShort(std::vector<float> const& k) {
  return !k.empty() && k.size() % 2 == 1 && int(k.size()) <= GlSeparableConvolutionFilter::kMaxTaps;
}

bool plain2D(GlImage const& g) {
  return g.valid() && g.texture().target() == GL::TextureTarget::Texture2D && g.descriptor().channels() == 1;
}

}  // namespace

GlSeparableConvolutionFilter::GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer) : m_framebuffer(framebuffer) {
  static std::once_flag registered;
  // Each constructor passes here, but the shader text is registered once per process, before
  // program() refers to it by name.
  std::call_once(registered, [] { GL::ShaderSources::setText(kSourceName, kSource); });
}

GlSeparableConvolutionFilter::~GlSeparableConvolutionFilter() = default;

bool GlSeparableConvolutionFilter::setKernels(std::vector<float> const& x, std::vector<float> const& y) {
  // Both kernels are checked before either is stored, so a bad y kernel cannot leave a new x
  // kernel paired with the old y.
  if (!oddAndShort(x) || !oddAndShort(y)) {
    Log::error(kCategory, "Kernels need an odd number of taps, at most {}", kMaxTaps);
    return false;
  }
  m_x = x;
  m_y = y;
  return true;
}

GL::ImageProgram* GlSeparableConvolutionFilter::program(int pass) {
  // `pass` must be 1 or 2: it picks the slot and becomes the PASS macro that selects the shader's
  // branch. A build that throws leaves the slot empty, so the next call tries again.
  auto& slot = m_pass[pass - 1];
  if (!slot) {
    try {
      slot = std::make_unique<GL::ImageProgram>(kSourceName, "#define PASS " + std::to_string(pass) + "\n", false,
                                                GL::ImageProgram::Normalized, GL::Program::Immediate);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Convolution program does not build: {}", e.what());
      return nullptr;
    }
  }
  slot->attach(m_framebuffer);
  return slot.get();
}

bool GlSeparableConvolutionFilter::compute(GlImage const& in, GlImage& out, GlImage const* weights) {
  // Input and output must differ because pass 2 still samples the input while it renders into the
  // output. The size checks matter because the shader fetches input, weights and scratch at the
  // same pixel coordinates.
  if (&in == &out || !plain2D(in) || !plain2D(out) || out.isInteger() || in.descriptor().width() != out.descriptor().width() ||
      in.descriptor().height() != out.descriptor().height() ||
      (weights && (!plain2D(*weights) || weights->descriptor().width() != in.descriptor().width() ||
                   weights->descriptor().height() != in.descriptor().height()))) {
    Log::error(kCategory, "Filtering needs distinct one-channel 2-D images of one size");
    return false;
  }
  GL::ImageProgram* rows = program(1);
  GL::ImageProgram* columns = program(2);
  if (!rows || !columns) return false;
  // Two float channels hold the value sum and the weight sum, unrounded, until pass 2 divides
  // them.
  GlImage scratch(PixelType::Float, in.descriptor().width(), in.descriptor().height(), 1, 2);
  if (!scratch.valid()) return false;
  // Fills the kernel up to the 63 entries of the shader's `taps` array. The zeros are not read,
  // since the loop stops at `radius`.
  auto padded = [](std::vector<float> k) {
    k.resize(kMaxTaps, 0.f);
    return k;
  };
  // With taps 1 2 1 and no weights, the first pixel of a row 10 20 30 skips the tap outside the
  // image and stores (2 * 10 + 1 * 20, 2 + 1) = (40, 3), which pass 2 with a single column tap
  // turns into 13.33.
  bool ok = rows->enable();
  if (ok) {
    rows->setArgument("texIn", in);
    if (weights) rows->setArgument("texWeights", *weights);
    rows->setArgument("useWeights", weights ? 1 : 0);
    rows->setArgument("radius", int(m_x.size() / 2));
    rows->setArgument("taps", padded(m_x));
    rows->setArgument("inMapping", in.texelMapping());
    ok = rows->compute(scratch.texture());
    rows->unbindImages(true);
    rows->disable();
  }
  // The assignment inside the condition carries a failed enable() into `ok`, so it reaches the log
  // line and the return value below.
  if (ok && (ok = columns->enable())) {
    columns->setArgument("texIn", in);
    columns->setArgument("texScratch", scratch);
    columns->setArgument("radius", int(m_y.size() / 2));
    columns->setArgument("taps", padded(m_y));
    // Pass 2 needs the input and its mapping too, for the pixels whose weight sum is 0 and which
    // keep their input value.
    columns->setArgument("inMapping", in.texelMapping());
    columns->setArgument("outMapping", out.texelMapping());
    ok = columns->compute(out.texture());
    columns->unbindImages(true);
    columns->disable();
  }
  if (!ok) Log::error(kCategory, "Convolution pass failed");
  return ok;
}

bool GlSeparableConvolutionFilter::compute(SharedImage const& in, SharedImage& out) {
  GlImage const* weights = nullptr;
  // Another kind of mask, or one that does not fit the image, is ignored and the filter runs
  // unweighted.
  if (auto const* mask = dynamic_cast<ExplicitMask const*>(in.mask().get()); mask && mask->isCompatible(&in))
    weights = mask->maskImage()->gl();
  GlImage* src = in.gl();
  GlImage* dst = out.gl();
  if (!src || !dst || !compute(*src, *dst, weights)) return false;
  out.setDirtyGl();
  return true;
}

bool GlSmoothingFilter::setKernelSize(int size, double sigma) {
  if (size < 1) size = 1;
  // Raising to odd comes before the cap; as the cap of 63 is itself odd, the result is odd either
  // way: 64 becomes 65, then 63.
  if (size % 2 == 0) ++size;
  if (size > kMaxTaps) size = kMaxTaps;
  if (sigma <= 0) sigma = 0.3 * ((size - 1) * 0.5 - 1.0) + 0.8;
  std::vector<float> taps(static_cast<std::size_t>(size));
  int const r = size / 2;
  // The taps are not scaled to sum to 1, because the shader divides by the weights it used.
  for (int k = -r; k <= r; ++k) taps[std::size_t(k + r)] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
  if (!setKernels(taps, taps)) return false;
  m_sigma = sigma;
  return true;
}

}  // namespace Tessarin
