#pragma once
// Two-dimensional convolution of GPU images with a kernel image, one render-to-texture pass per call.
//
// The kernel is a one-channel 2-D float (or half) image of kw x kh taps with its centre at (kw / 2, kh / 2)
// (integer division). For every pixel p of every slice and every channel
//     out(p) = sum over taps t of k(t) * in(p - (t - centre))        (convolution)
//     out(p) = sum over taps t of k(t) * in(p + (t - centre))        (transposed: the correlation)
// so a unit impulse at x0 comes out as the kernel centred at x0. Values are read and written in real units
// (stored / scale - shift, with normalised integer textures scaled back to their stored range). With
// zeroBorder the samples outside the image count as 0, which makes the transposed pass the exact adjoint;
// otherwise the edge pixel is repeated. The kernel image is borrowed and must outlive its use.
// Tests: tests/GL/GlConvolutionFilterTest.
#include <memory>

namespace Tessarin {

class GlImage;

namespace GL {
class Framebuffer;
class ImageProgram;
}  // namespace GL

class GlConvolutionFilter {
public:
  /// `framebuffer` (not owned, may be null) is drawn into instead of a framebuffer of the filter's own.
  explicit GlConvolutionFilter(GL::Framebuffer* framebuffer = nullptr, bool zeroBorder = true);
  ~GlConvolutionFilter();
  GlConvolutionFilter(GlConvolutionFilter const&) = delete;
  GlConvolutionFilter& operator=(GlConvolutionFilter const&) = delete;

  /// Takes the kernel for the following computes; false (and no kernel) for a null, invalid, integer,
  /// multi-slice or multi-channel image, logged under "GL.ConvolutionFilter" unless it is null.
  bool setKernel(GlImage const* kernel);
  GlImage const* kernel() const { return m_kernel; }
  bool zeroBorder() const { return m_zeroBorder; }

  /// Filters `in` into `out` (same width, height and slices; neither an integer texture; not the same
  /// image). False with a log line when there is no kernel, the images do not fit, or the pass fails.
  bool compute(GlImage const& in, GlImage& out, bool transposed = false);

private:
  GL::ImageProgram* program(bool is3D);

  GL::Framebuffer* m_framebuffer;
  bool m_zeroBorder;
  GlImage const* m_kernel = nullptr;
  std::unique_ptr<GL::ImageProgram> m_program2D;
  std::unique_ptr<GL::ImageProgram> m_program3D;
};

}  // namespace Tessarin
