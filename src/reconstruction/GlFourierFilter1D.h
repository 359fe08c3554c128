#pragma once
// Row-wise ramp filter of cone-beam projections on the GPU ("TessarinCT/FourierRampFilter.frag").
//
// Each detector row is convolved with a one-dimensional band-limited ramp kernel (Ram-Lak, Shepp-Logan,
// Hamming or Parzen) stored as a one-row float texture of L = 2 floor(W / 2) + 1 taps, W the detector width in
// pixels; samples beyond the row count as 0. Optionally the rows are first weighted with short-scan (Parker)
// or offset-detector (Wang) redundancy weights, and raw intensities are turned into line integrals with the
// set's i0. The FDK solver uses it to build the kernel only; compute() filters a whole set into a new one.
// Kernels of GlConvolutionFilter::fourierMinTaps() taps or more are convolved through its FFT after a pass
// that only weights the samples; shorter ones in the program itself.
//
// The input set is never modified: the output set's metadata records that its frames are line integrals.
#include "GL/GlConvolutionFilter.h"
#include "Lib/Algorithm.h"

#include <memory>
#include <vector>

namespace Tessarin {
class GlImage;
class SharedImageSet;
namespace GL {
class Framebuffer;
class ImageProgram;
}  // namespace GL
}  // namespace Tessarin

namespace Tessarin::CT {

class GlFourierFilter1D : public Algorithm {
public:
  enum KernelMode : int { RamLak = 0, SheppLogan = 1, Hamming = 2, Parzen = 3 };

  GlFourierFilter1D(SharedImageSet& projections, GL::Framebuffer* framebuffer = nullptr);
  ~GlFourierFilter1D() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void configureDefaults() override;

  /// Builds the program and (when missing) the kernel; false when the filter cannot be used.
  bool init();
  /// Kernel, program and input all present.
  bool good() const;

  /// The taps of a kernel for a detector `width` pixels wide and a pixel spacing `tau`, in column order (tap j
  /// at column j + floor(width / 2)); with `normalize` divided by their sum (when it is not 0).
  static std::vector<float> kernelTaps(int mode, int width, double tau, double alpha, bool normalize);
  /// Builds and installs the kernel for the input's detector; the image stays owned by the filter. Null
  /// without input.
  GlImage* buildKernel(double spacing, bool normalize);
  /// The same for rows `width` pixels wide.
  GlImage* buildKernel(double spacing, bool normalize, int width);
  GlImage const* kernel() const { return m_kernel.get(); }

  /// Sets the scaling (the int is unused), discards the kernel, returns init().
  bool setKernelSize(int unused, double value);

  /// Whether the scan is a short scan that needs redundancy weights: not a full circle of evenly spaced
  /// frames, and at least 180 degrees plus the full fan.
  bool parkerRequired() const;

  /// Filters one projection image into `out` (same size). Status 1 when the filter is unusable.
  void compute(GlImage const& in, GlImage& out);
  /// Filters every frame of the input set into a new output set.
  void compute() override;
  OwningDataList takeOutput() override;

  /// Accepts one image set; creates a filter on it when `algorithm` is given.
  static bool createCompatible(DataList const& data, std::unique_ptr<GlFourierFilter1D>* algorithm);

  int kernelMode() const { return m_kernelMode; }
  void setKernelMode(int mode) { m_kernelMode = mode; m_kernel.reset(); }
  double scaling() const { return m_scaling; }
  double alpha() const { return m_alpha; }
  bool useParkerWeights() const { return m_useParker; }
  bool useWangWeights() const { return m_useWang; }
  void setUseParkerWeights(bool on) { m_useParker = on; }
  void setUseWangWeights(bool on) { m_useWang = on; }

private:
  std::string definesText() const;
  /// The filter program in `slot` with these defines, built when missing; null when it does not build.
  GL::ImageProgram* program(std::unique_ptr<GL::ImageProgram>& slot, std::string const& defines);
  /// The program without DO_CONVOLUTION: weights and converts the samples for the FFT convolution.
  GL::ImageProgram* weightingProgram();

  SharedImageSet* m_input = nullptr;
  GL::Framebuffer* m_framebuffer = nullptr;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<GL::ImageProgram> m_program;
  std::unique_ptr<GL::ImageProgram> m_weightProgram;
  GlConvolutionFilter m_convolution{nullptr, true};
  int m_kernelBuilds = 0, m_convolutionKernel = -1;
  std::unique_ptr<GlImage> m_kernel;
  int m_kernelMode = SheppLogan;
  double m_scaling = 1.0;
  double m_alpha = 0.54;
  bool m_useParker = false;
  bool m_useWang = false;
};

}  // namespace Tessarin::CT
