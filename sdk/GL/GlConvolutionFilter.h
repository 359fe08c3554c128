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
//
// Long one-row kernels (the ramp filters of filtered backprojection, as wide as the detector) are convolved
// through the FFT: each row is zero-padded until the kernel's wrapped-around ends reach none of the row's own
// outputs (the row plus the kernel's longer half: 2W for a ramp of 2W + 1 taps, not the full linear length
// 3W), so the result is the direct convolution within float rounding at O(W log W) per row instead of
// O(W^2). The rows go to the CPU for this (Eigen's FFT in double, rows spread over a thread pool) and the
// result is uploaded into `out`: on a software renderer that is far cheaper than 2 log2(2W) render passes of
// a GLSL FFT.
// Tests: tests/sdk/GL/GlConvolutionFilterTest, tests/reconstruction/ConvolutionFilterTest.
#include <complex>
#include <memory>
#include <vector>

namespace Tessarin {

class GlImage;

namespace Threading {
class ThreadPool;
}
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

  /// How compute() convolves: Auto takes the FFT for one-row kernels of at least fourierMinTaps() taps.
  enum class Method { Auto, Direct, Fourier };
  void setMethod(Method m) { m_method = m; }
  Method method() const { return m_method; }
  static constexpr int fourierMinTaps() { return 48; }
  /// Whether compute() takes the FFT path for the current kernel.
  bool usesFourier() const;
  /// FFT length for rows of `width` samples and a centred kernel of `taps` taps with a zero border: at least
  /// width + taps / 2, 4 times a product of 2, 3 and 5.
  static int fourierLength(int width, int taps);

  /// The Fourier convolution on the CPU, for callers that hold the rows in memory: prepareRows (on the GL
  /// thread: it reads the kernel back once) readies rows of `width` samples; filterRows then filters `rows`
  /// one-channel rows of real values in place as compute() would (within float rounding), touching no GL, so
  /// any thread may call it. False when there is no one-row kernel or the rows were prepared for another width.
  /// It convolves the row's own samples alone through a power-of-2 transform of at least 2 width - 1 (the
  /// only taps that join two samples of the row), in float, eight rows at a time in vector lanes, and adds
  /// the border's share (repeated edges) and the row's mean in closed form.
  bool prepareRows(int width);
  bool filterRows(float* data, int width, long rows) const;

private:
  GL::ImageProgram* program(bool is3D);
  bool computeDirect(GlImage const& in, GlImage& out, bool transposed);
  bool computeFourier(GlImage const& in, GlImage& out, bool transposed);
  /// The kernel's spectrum for FFT length n (mirrored for the transposed pass), cached until setKernel.
  std::vector<std::complex<double>> const* spectrum(int n, bool transposed);
  /// Reads the kernel's taps back (real units) once per kernel; false when the read fails.
  bool readTaps();

  GL::Framebuffer* m_framebuffer;
  bool m_zeroBorder;
  GlImage const* m_kernel = nullptr;
  std::unique_ptr<GL::ImageProgram> m_program2D;
  std::unique_ptr<GL::ImageProgram> m_program3D;
  Method m_method = Method::Auto;
  struct Spectrum {
    int n = 0;
    bool transposed = false;
    std::vector<std::complex<double>> values;
  };
  std::vector<Spectrum> m_spectra;
  std::vector<float> m_kernelTaps;  // real units, read once per kernel
  std::vector<float> m_rows;        // the frame being filtered, kept between calls
  struct RowPlan;                    // what filterRows needs for the width prepareRows readied
  std::shared_ptr<RowPlan const> m_rowPlan;
  std::unique_ptr<Threading::ThreadPool> m_pool;
};

}  // namespace Tessarin
