#pragma once
// Resampling between a slice grid and a polar grid on the GPU, one render pass per call.
//
// Polar grid: column a is the angle start + a * range / width (degrees), row j the distance j * s from the
// polar centre (s: the polar image's y spacing in mm; row 0 is the centre). The polar centre lies at the
// middle of the slice in x and at y = -yOffset mm below the slice's upper edge, so setParam(360, 0, -E.y/2, ...)
// centres the grid on a slice of extent E. Slice pixel (x, y) has its centre at ((x + 0.5) sx, (y + 0.5) sy).
// With flipAngle the angles run the other way (-angle), with flipRadius row 0 is the outer rim.
//
// Inverse mode: slice -> polar (each polar sample reads the slice at its point, edge pixels repeated
// outside); otherwise polar -> slice (each slice pixel reads the polar image at its radius and angle;
// angles wrap around a full circle, radii beyond the last row repeat it). Interpolation mode 1 is bilinear,
// 0 nearest. Values are read and written in real units (stored / scale - shift of each image).
// Tests: tests/sdk/GL/GlPolarToCartesianTest.cpp (against a CPU bilinear reference).
#include <memory>

namespace Tessarin {

class GlImage;
namespace GL {
class Framebuffer;
class ImageProgram;
}  // namespace GL

class GlPolarToCartesian {
public:
  /// `framebuffer` (not owned, may be null) is drawn into instead of a framebuffer of the resampler's own.
  explicit GlPolarToCartesian(GL::Framebuffer* framebuffer = nullptr);
  ~GlPolarToCartesian();
  GlPolarToCartesian(GlPolarToCartesian const&) = delete;
  GlPolarToCartesian& operator=(GlPolarToCartesian const&) = delete;

  void setParam(float angleRange, float angleStart, float yOffset, bool flipAngle, bool flipRadius);
  void setInterpolationMode(int mode) { m_linear = mode == 1; }
  void setInverse(bool inverse) { m_inverse = inverse; }
  bool inverse() const { return m_inverse; }

  /// Resamples `in` (2-D, first channel) into `out` (2-D, not the same image). False with a log line in
  /// "GL.PolarToCartesian" when the images do not fit or the pass fails.
  bool compute(GlImage const& in, GlImage& out);

private:
  GL::Framebuffer* m_framebuffer;
  std::unique_ptr<GL::ImageProgram> m_program;
  float m_range = 360.f, m_start = 0.f, m_yOffset = 0.f;
  bool m_flipAngle = false, m_flipRadius = false, m_linear = true, m_inverse = false;
};

}  // namespace Tessarin
