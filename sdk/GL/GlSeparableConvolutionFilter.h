#pragma once
// Separable 2-D convolution of one-channel GPU images in two passes (rows, then columns, through a float
// scratch texture, so no pass samples what it renders into), normalised by the weights it used:
//     out(p) = sum_q kx(qx - px) ky(qy - py) w(q) in(q) / sum_q kx(qx - px) ky(qy - py) w(q)
// over the pixels q inside the image. w is the value of the input's ExplicitMask at q (0 leaves a pixel
// out) or 1 without one; where all weights of a neighbourhood are 0 the pixel keeps its input value.
// Values are real units (stored / scale - shift). Kernels have an odd number of taps (at most 63), centred.
// Tests: tests/sdk/GL/GlSeparableConvolutionFilterTest.cpp.
#include <memory>
#include <vector>

namespace Tessarin {

class GlImage;
class SharedImage;
namespace GL {
class Framebuffer;
class ImageProgram;
}  // namespace GL

class GlSeparableConvolutionFilter {
public:
  static constexpr int kMaxTaps = 63;

  /// `framebuffer` (not owned, may be null) is drawn into instead of a framebuffer of the filter's own.
  explicit GlSeparableConvolutionFilter(GL::Framebuffer* framebuffer = nullptr);
  virtual ~GlSeparableConvolutionFilter();
  GlSeparableConvolutionFilter(GlSeparableConvolutionFilter const&) = delete;
  GlSeparableConvolutionFilter& operator=(GlSeparableConvolutionFilter const&) = delete;

  /// False (kernels unchanged) for an even, empty or too long kernel.
  bool setKernels(std::vector<float> const& x, std::vector<float> const& y);
  std::vector<float> const& kernelX() const { return m_x; }

  /// From a shared image (weighted by its ExplicitMask when it carries one of its size) into another;
  /// the output's GPU copy is marked current. False with a log line in "GL.SeparableConvolution" when the
  /// images do not fit (2-D, one channel, same size, distinct) or a pass fails.
  bool compute(SharedImage const& in, SharedImage& out);
  bool compute(GlImage const& in, GlImage& out, GlImage const* weights = nullptr);

private:
  GL::ImageProgram* program(int pass);

  GL::Framebuffer* m_framebuffer;
  std::vector<float> m_x{1.f}, m_y{1.f};
  std::unique_ptr<GL::ImageProgram> m_pass[2];
};

/// A separable Gaussian: setKernelSize(size, sigma) with an odd size (an even one is raised by 1) and sigma
/// in pixels, or sigma <= 0 for 0.3 ((size - 1) / 2 - 1) + 0.8 (2.6 for size 15).
class GlSmoothingFilter : public GlSeparableConvolutionFilter {
public:
  explicit GlSmoothingFilter(GL::Framebuffer* framebuffer = nullptr) : GlSeparableConvolutionFilter(framebuffer) {}
  bool setKernelSize(int size, double sigma);
  double sigma() const { return m_sigma; }

private:
  double m_sigma = 0.0;
};

}  // namespace Tessarin
