/*
 * Resamples between a slice image and a polar image with one fragment shader that holds both
 * directions. The setters only store values; compute() checks the images, works out which one is
 * the polar side, builds the program when there is none yet and passes the stored settings as
 * uniforms, so a changed setting takes effect at the next compute(). Angles are kept in degrees
 * and become radians on the way to the shader; lengths stay in mm.
 */
#include "GL/GlPolarToCartesian.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"

#include <mutex>
#include <numbers>

namespace Tessarin {

namespace {

constexpr char kCategory[] = "GL.PolarToCartesian";
// The constructor registers the shader text under this name and compute() builds the program from
// it, so both must use the same constant.
constexpr char kSourceName[] = "GL/PolarToCartesian.frag";

// Bilinear reads by texelFetch: the angle axis of a polar image wraps over a full circle, which no sampler
// wrap mode expresses for one axis only.
constexpr char kSource[] = R"(#version 450 compatibility
out vec4 fragOut;
uniform sampler2D texIn;
uniform int inverse;          // 1: slice -> polar
uniform int linear;
uniform vec2 sliceSpacing;    // mm per slice pixel
uniform vec2 centre;          // polar centre, mm from the slice's upper left edge
uniform float angleStart;     // radians
uniform float angleStep;      // radians per column
uniform float radiusStep;     // mm per row
uniform int angleWraps;       // the columns cover a full circle
uniform int flipAngle;
uniform int flipRadius;
uniform int polarRows;
uniform vec3 inMapping;       // texel-to-stored factor, scale, shift
uniform vec3 outMapping;

float fetch(ivec2 q) { return texelFetch(texIn, q, 0).r * inMapping.x / inMapping.y - inMapping.z; }

// Bilinear (or nearest) read at continuous texel coordinates c (texel centres at integers).
float readAt(vec2 c, ivec2 size, bool wrapX) {
  if (linear == 0) c = floor(c + 0.5);
  vec2 f = c - floor(c);
  ivec2 i0 = ivec2(floor(c));
  ivec2 i1 = i0 + 1;
  if (wrapX) {
    i0.x = ((i0.x % size.x) + size.x) % size.x;
    i1.x = ((i1.x % size.x) + size.x) % size.x;
  } else {
    i0.x = clamp(i0.x, 0, size.x - 1);
    i1.x = clamp(i1.x, 0, size.x - 1);
  }
  i0.y = clamp(i0.y, 0, size.y - 1);
  i1.y = clamp(i1.y, 0, size.y - 1);
  float a = mix(fetch(ivec2(i0.x, i0.y)), fetch(ivec2(i1.x, i0.y)), f.x);
  float b = mix(fetch(ivec2(i0.x, i1.y)), fetch(ivec2(i1.x, i1.y)), f.x);
  return mix(a, b, f.y);
}

void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  ivec2 inSize = textureSize(texIn, 0);
  float v;
  if (inverse != 1) {
    // polar -> slice
    vec2 d = (vec2(p) + 0.5) * sliceSpacing - centre;
    float r = length(d);
    float theta = atan(d.y, d.x);
    if (flipAngle != 0) theta = -theta;
    float a = (theta - angleStart) / angleStep;
    if (angleWraps != 0) a = mod(a, float(inSize.x));
    float j = r / radiusStep;
    if (flipRadius != 0) j = float(polarRows - 1) - j;
    v = readAt(vec2(a, j), inSize, angleWraps != 0);
  } else {
    // slice -> polar
    float j = float(p.y);
    if (flipRadius != 0) j = float(polarRows - 1) - j;
    float theta = angleStart + float(p.x) * angleStep;
    if (flipAngle != 0) theta = -theta;
    vec2 q = centre + j * radiusStep * vec2(cos(theta), sin(theta));
    v = readAt(q / sliceSpacing - 0.5, inSize, false);
  }
  fragOut = vec4((v + outMapping.z) * outMapping.y / outMapping.x);
}
)";

}  // namespace

GlPolarToCartesian::GlPolarToCartesian(GL::Framebuffer* framebuffer) : m_framebuffer(framebuffer) {
  static std::once_flag registered;
  // The flag is shared by all resamplers, so the text is registered once per process, and before
  // any compute() can ask for it by name.
  std::call_once(registered, [] { GL::ShaderSources::setText(kSourceName, kSource); });
}

// Defined here because the header only forward-declares ImageProgram, and the unique_ptr needs the
// complete type to delete it.
GlPolarToCartesian::~GlPolarToCartesian() = default;

void GlPolarToCartesian::setParam(float angleRange, float angleStart, float yOffset, bool flipAngle, bool flipRadius) {
  m_range = angleRange;
  m_start = angleStart;
  m_yOffset = yOffset;
  m_flipAngle = flipAngle;
  m_flipRadius = flipRadius;
}

bool GlPolarToCartesian::compute(GlImage const& in, GlImage& out) {
  // Rendering into a texture that the same pass samples is undefined in OpenGL, hence the test for
  // distinct images. valid() comes before texture() is looked at.
  if (&in == &out || !in.valid() || !out.valid() || in.texture().target() != GL::TextureTarget::Texture2D ||
      out.texture().target() != GL::TextureTarget::Texture2D || out.isInteger()) {
    Log::error(kCategory, "Resampling needs two distinct 2-D images");
    return false;
  }
  // From here on the geometry is expressed as slice and polar, not in and out, so one set of
  // uniforms serves both directions.
  GlImage const& slice = m_inverse ? in : out;
  GlImage const& polar = m_inverse ? out : in;
  ImageDescriptor const& ds = slice.descriptor();
  ImageDescriptor const& dp = polar.descriptor();
  // These values end up as divisors: the width in the angle step, the polar y spacing in the row
  // lookup, the slice spacings in the inverse lookup. The polar x spacing is not consulted, since
  // the column step follows from range and width.
  if (dp.width() < 1 || dp.height() < 1 || dp.spacing().y() <= 0 || ds.spacing().x() <= 0 || ds.spacing().y() <= 0) {
    Log::error(kCategory, "Empty polar grid or zero spacing");
    return false;
  }
  // Later calls reuse the program. A failed build leaves the pointer null, so the next compute()
  // tries again and logs again.
  if (!m_program) {
    try {
      m_program = std::make_unique<GL::ImageProgram>(kSourceName, "", false, GL::ImageProgram::Normalized,
                                                     GL::Program::Immediate);
    } catch (std::exception const& e) {
      Log::error(kCategory, "Resampling program does not build: {}", e.what());
      return false;
    }
  }
  m_program->attach(m_framebuffer);
  if (!m_program->enable()) return false;
  double const deg = std::numbers::pi / 180.0;
  Eigen::Vector2f const spacing(float(ds.spacing().x()), float(ds.spacing().y()));
  // In mm from the slice's upper left edge. A slice 200 pixels wide at 0.5 mm with yOffset -50
  // gives (50, 50); pixel (100, 100) then lies (0.25, 0.25) mm from the centre, at a radius of
  // about 0.35 mm.
  Eigen::Vector2f const centre(float(0.5 * ds.width() * ds.spacing().x()), -m_yOffset);
  m_program->setArgument("texIn", in);
  m_program->setArgument("inverse", m_inverse ? 1 : 0);
  m_program->setArgument("linear", m_linear ? 1 : 0);
  m_program->setArgument("sliceSpacing", spacing);
  m_program->setArgument("centre", centre);
  m_program->setArgument("angleStart", float(m_start * deg));
  // Divided by the width, not width - 1: 720 columns over 360 degrees are 0.5 degrees apart and
  // the last one sits at 359.5, so no column repeats the first.
  m_program->setArgument("angleStep", float(m_range * deg / dp.width()));
  m_program->setArgument("radiusStep", float(dp.spacing().y()));
  // On a full circle, column position -0.5 of 720 becomes 719.5 and blends columns 719 and 0. On a
  // smaller range, positions past either end are clamped to the edge column.
  m_program->setArgument("angleWraps", m_range >= 360.f ? 1 : 0);
  m_program->setArgument("flipAngle", m_flipAngle ? 1 : 0);
  m_program->setArgument("flipRadius", m_flipRadius ? 1 : 0);
  // Needed to mirror rows with flipRadius: of 256 rows, row 0 is exchanged with row 255. It is
  // passed explicitly because in inverse mode the input texture is the slice, whose height says
  // nothing about the polar rows.
  m_program->setArgument("polarRows", dp.height());
  // Each image has its own factor, scale and shift, so the two may store values differently. With
  // a mapping of (1, 2, 10) a texel of 50 reads as 50 / 2 - 10 = 15, and writing 15 through the
  // same mapping gives (15 + 10) * 2 = 50.
  m_program->setArgument("inMapping", in.texelMapping());
  m_program->setArgument("outMapping", out.texelMapping());
  // The result is kept so that unbinding and disabling also happen after a failed pass.
  bool const ok = m_program->compute(out.texture());
  m_program->unbindImages(true);
  m_program->disable();
  if (!ok) Log::error(kCategory, "Resampling pass failed");
  return ok;
}

}  // namespace Tessarin
