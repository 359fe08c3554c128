/*
 * Runs a Gaussian smoothing or a gradient magnitude over each image of a set by rendering with one
 * shader source built in up to four variants. The compute step checks the kind and the input, then
 * filters image by image, either into a new float set or into a temporary texture that replaces
 * the input's own. Each image goes through one edge pass or three smoothing passes, one per axis.
 * Values are converted to real units on reading and back to the target's stored form on writing,
 * so source and target may be scaled differently. The finished set is handed over once.
 */
#include "GL/GlFilterSet.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "GL/StateGuard.h"
#include "Lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.FilterSet";
constexpr char kSourceName[] = "GL/FilterSet.frag";
// Largest radius the shader's taps[32] can hold: it is indexed by distance from 0 to 31. The two
// sizes must change together.
constexpr int kMaxHalf = 31;

// One shader, two programs. SMOOTH: one axis of the separable Gaussian, renormalised over the taps inside
// the image. EDGE: central-difference gradient magnitude per mm, the edge repeated outside.
constexpr char kSource[] = R"(#version 450 compatibility
out vec4 fragOut;
#ifdef VOLUME
uniform sampler3D texIn;
vec4 fetch(ivec3 q) { return texelFetch(texIn, q, 0); }
ivec3 texSize() { return textureSize(texIn, 0); }
#else
uniform sampler2D texIn;
vec4 fetch(ivec3 q) { return texelFetch(texIn, q.xy, 0); }
ivec3 texSize() { return ivec3(textureSize(texIn, 0), 1); }
#endif
uniform int _slice;
uniform vec3 inMapping;   // texel-to-stored factor, scale, shift
uniform vec3 outMapping;
uniform ivec3 axis;
uniform int radius;
uniform float taps[32];
uniform vec3 spacing;

float valueAt(ivec3 q) { return fetch(q).r * inMapping.x / inMapping.y - inMapping.z; }

void main() {
#ifdef VOLUME
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), _slice);
#else
  ivec3 p = ivec3(ivec2(gl_FragCoord.xy), 0);
#endif
  ivec3 size = texSize();
#ifdef SMOOTH
  float acc = 0.0, w = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    ivec3 q = p + k * axis;
    if (any(lessThan(q, ivec3(0))) || any(greaterThanEqual(q, size))) continue;
    float t = taps[abs(k)];
    acc += t * valueAt(q);
    w += t;
  }
  float v = acc / w;
#else
  ivec3 hi = size - ivec3(1);
  float gx = valueAt(clamp(p + ivec3(1, 0, 0), ivec3(0), hi)) - valueAt(clamp(p - ivec3(1, 0, 0), ivec3(0), hi));
  float gy = valueAt(clamp(p + ivec3(0, 1, 0), ivec3(0), hi)) - valueAt(clamp(p - ivec3(0, 1, 0), ivec3(0), hi));
  float gz = valueAt(clamp(p + ivec3(0, 0, 1), ivec3(0), hi)) - valueAt(clamp(p - ivec3(0, 0, 1), ivec3(0), hi));
  vec3 g = vec3(gx, gy, gz) / (2.0 * spacing);
  float v = length(g);
#endif
  fragOut = vec4((v + outMapping.z) * outMapping.y / outMapping.x);
}
)";

bool usable(SharedImage const* image) {
  if (!image) return false;
  ImageDescriptor const& d = image->descriptor();
  return d.channels() == 1 && d.size().minCoeff() >= 1;
}

}  // namespace

// The shader text is registered once per process under its source name, before any instance can
// build a program from that name. The third argument is ignored.
GlFilterSet::GlFilterSet(SharedImageSet* input, int kind, void*) : m_input(input), m_kind(kind) {
  static std::once_flag registered;
  std::call_once(registered, [] { GL::ShaderSources::setText(kSourceName, kSource); });
}

GlFilterSet::~GlFilterSet() = default;

void GlFilterSet::setInput(DataList const& data) {
  m_input = data.getImage(Data::UNKNOWN);
}

// In metric mode the size is divided by the spacing of each axis: 3 at a spacing of 0.5 gives 6
// voxels, at 2.0 it gives 2 (1.5 rounded away from zero). A spacing that is not positive counts as
// 1, a non-finite result becomes 0, and the range is held to 0..31.
Eigen::Vector3i GlFilterSet::halfKernelVoxels(Eigen::Vector3d const& spacing) const {
  Eigen::Vector3i h;
  for (int a = 0; a < 3; ++a) {
    double v = m_metric ? m_halfKernelSize / (spacing[a] > 0 ? spacing[a] : 1.0) : m_halfKernelSize;
    h[a] = std::clamp(int(std::lround(std::isfinite(v) ? v : 0.0)), 0, kMaxHalf);
  }
  return h;
}

// Index 0 is the smoothing variant, any other the edge variant. Programs are built on first use
// and kept; after a failed build the slot stays empty, so the next call tries again.
GL::ImageProgram* GlFilterSet::program(int which, bool volume) {
  auto& slot = m_programs[which][volume ? 1 : 0];
  if (!slot) {
    std::string defines = std::string(which == 0 ? "#define SMOOTH\n" : "") + (volume ? "#define VOLUME\n" : "");
    try {
      slot = std::make_unique<GL::ImageProgram>(kSourceName, defines, false,
                                                GL::ImageProgram::Normalized, GL::Program::Immediate);
    } catch (std::exception const& e) {
      Log::error(kCategory, "The filter program does not build: {}", e.what());
      return nullptr;
    }
  }
  return slot.get();
}

bool GlFilterSet::filterImage(SharedImage& in, SharedImage& out) {
  GlImage* src = in.gl();
  GlImage* dst = out.gl();
  if (!src || !dst || !src->valid() || !dst->valid()) {
    Log::error(kCategory, "The image has no GPU copy");
    return false;
  }
  ImageDescriptor const d = in.descriptor();
  Eigen::Vector3i const size = d.size();
  Eigen::Vector3f const spacing = d.spacing().cast<float>();
  // A single slice takes the sampler2D variant, more slices the sampler3D one.
  bool const volume = size[2] > 1;
  GL::StateGuard guard(GL::StateGuard::Program | GL::StateGuard::Textures | GL::StateGuard::Capabilities);
  auto pass = [&](GL::ImageProgram* prog, GlImage const& from, GlImage& to, int axis, int radius) {
    if (!prog || !prog->enable()) return false;
    prog->setArgument("texIn", from);
    prog->setArgument("inMapping", from.texelMapping());
    prog->setArgument("outMapping", to.texelMapping());
    prog->setArgument("spacing", spacing);
    // The edge pass gives axis -1, as its shader branch reads neither axis, radius nor taps.
    if (axis >= 0) {
      Eigen::Vector3i a = Eigen::Vector3i::Zero();
      a[axis] = 1;
      prog->setArgument("axis", a);
      prog->setArgument("radius", radius);
      // sigma = h / 2: the taps reach two standard deviations.
      std::vector<float> taps(32, 0.f);
      // The lower bound of 1 avoids a division by zero at radius 0, where the single tap of 1
      // makes the pass a plain copy. For radius 4 sigma is 2, so the taps fall from 1 through
      // 0.607 at k = 2 to 0.135 at k = 4. They need not sum to 1, since the shader divides by the
      // weight it used.
      double const sigma = std::max(radius, 1) / 2.0;
      for (int k = 0; k <= radius; ++k) taps[std::size_t(k)] = float(std::exp(-0.5 * k * k / (sigma * sigma)));
      prog->setArgument("taps", taps);
    }
    bool ok = prog->compute(to.texture());
    prog->unbindImages(true);
    prog->disable();
    return ok;
  };
  bool ok = false;
  if (m_kind == EdgeStrength) {
    // With one slice both z samples clamp to that slice, so the z term is zero and the in-plane
    // gradient remains.
    ok = pass(program(1, volume), *src, *dst, -1, 0);
  } else {
    Eigen::Vector3i const h = halfKernelVoxels(d.spacing());
    // Float intermediates keep rounding to the target's format out of the first two passes, and no
    // pass samples the texture it draws into. The chain runs source, a, b, target and stops at the
    // first failure. The z pass runs for a single slice too: its only tap inside the image is the
    // centre, so it just carries b into the target.
    GlImage a(PixelType::Float, size[0], size[1], size[2], 1), b(PixelType::Float, size[0], size[1], size[2], 1);
    ok = a.valid() && b.valid() && pass(program(0, volume), *src, a, 0, h[0]) && pass(program(0, volume), a, b, 1, h[1]) &&
         pass(program(0, volume), b, *dst, 2, h[2]);
  }
  if (!ok) {
    Log::error(kCategory, "The filter pass failed");
    return false;
  }
  out.setDirtyGl();
  return true;
}

void GlFilterSet::compute() {
  // Error stands until the last line, so every early return reports failure with no output.
  setStatus(Error);
  m_output.reset();
  if (m_kind != Smoothing && m_kind != EdgeStrength) {
    Log::error(kCategory, "Unknown filter kind {}", m_kind);
    return;
  }
  if (!m_input || m_input->size() == 0) {
    Log::error(kCategory, "No input images");
    return;
  }
  // Stays null when filtering in place, so the output list is then empty and the results are found
  // in the input set.
  auto out = m_createNewImage ? m_input->clone(SharedImageSet::NoImages) : nullptr;
  for (int i = 0; i < m_input->size(); ++i) {
    SharedImage* in = m_input->get(i);
    if (!usable(in)) {
      Log::error(kCategory, "Image {} is not a one-channel image", i);
      return;
    }
    if (!m_createNewImage) {
      if (in->descriptor().pixelType() != PixelType::Float) {
        Log::error(kCategory, "Image {} is not float: it cannot take the result in place", i);
        return;
      }
      // The input texture cannot be rendered into while it is sampled: filter into a copy, then take it.
      ImageDescriptor d = in->descriptor();
      // The copy keeps the input's descriptor, so the result is stored with the same shift and
      // scale. Images are replaced one by one: if a later one fails, the earlier ones stay
      // filtered.
      auto result = std::make_shared<GlImage>(d);
      SharedImage target{std::static_pointer_cast<GpuImage>(result)};
      if (!filterImage(*in, target)) return;
      in->setGpuImage(result, true);
      continue;
    }
    ImageDescriptor d = in->descriptor();
    d.setPixelType(PixelType::Float);
    // With shift 0 and scale 1 the stored floats are the real values themselves.
    d.setShiftAndScale(0.0, 1.0);
    auto image = std::make_shared<SharedImage>(std::static_pointer_cast<GpuImage>(std::make_shared<GlImage>(d)));
    image->setMatrixToWorld(in->matrixToWorld());
    if (!filterImage(*in, *image)) return;
    out->add(image);
  }
  m_output = std::move(out);
  setStatus(Success);
}

// Ownership moves to the caller, so a second call without a new compute returns an empty list.
OwningDataList GlFilterSet::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
