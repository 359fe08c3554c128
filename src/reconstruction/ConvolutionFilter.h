#pragma once
// Convolution of every selected frame with a GPU kernel image (see GL/GlConvolutionFilter.h for the kernel
// layout and the border rule). Domain and range are the same borrowed set; applyAdjoint is apply, which is
// the true adjoint for kernels symmetric about their centre. The kernel is borrowed and handed to the GPU
// filter once per setKernel. Runs on the thread that holds the GL context.
//
// An input expression other than a plain leaf over frame i is evaluated on the GPU, frame by frame, into a
// float frame that is filtered at once; nothing is kept per frame. With padding the output frames are wider
// than the input by the padded columns, which the filter sees as zeros (or as the row's edge value fading out,
// setEdgeFade): the filtered values spill into them (FDK extends an offset detector this way so that the
// filtered rows reach beyond its short edge).
// Tests: tests/reconstruction/ConvolutionFilterTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

#include "GL/GlConvolutionFilter.h"

#include <algorithm>
#include <vector>

namespace Tessarin::CT {

class ConvolutionFilter : public LinearOperatorEvalInputExpr<false> {
public:
  explicit ConvolutionFilter(SharedImageSet const& set, GlImage const* kernel = nullptr);

  /// Replaces the kernel; true when the GPU filter accepted it (false for null).
  bool setKernel(GlImage const* kernel);
  GlImage const* kernel() const { return m_kernel; }
  bool kernelValid() const { return m_kernelValid; }
  /// Columns added left and right of every output frame (both >= 0).
  void setPadding(int left, int right);
  int padLeft() const { return m_padLeft; }
  int padRight() const { return m_padRight; }
  /// Columns of the padding over which each row's edge value fades to zero instead of stopping (0, the
  /// default: the padding is zeros), for rows cut off where the object goes on.
  /// The fade keeps its length whatever the padding: where the padding is narrower, the filter still sees the
  /// fade's columns beyond it (they are not part of the output frame), so a filtered value does not depend on
  /// how far the frame is padded.
  void setEdgeFade(int columns) { m_edgeFade = std::max(columns, 0); }
  int edgeFade() const { return m_edgeFade; }
  /// The width of the rows the filter sees for frames `width` wide: the padded frame, widened to the fade's
  /// length on each side. A kernel must reach across it.
  int filteredRowWidth(int width) const {
    int const fade = m_edgeFade;
    return width + std::max(m_padLeft, fade) + std::max(m_padRight, fade);
  }
  GlConvolutionFilter& gpuFilter() { return m_filter; }

  using LinearOperatorEvalInputExpr<false>::apply;
  using LinearOperatorEvalInputExpr<false>::applyAdjoint;
  /// Status 4 with an error line for a missing kernel, in and out being one set, different frame counts or
  /// frame sizes; out is then untouched. Frames outside in's selection keep their output.
  Status apply(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
               ImageMath::ExprBase const* outExpr) const override;
  Status applyAdjoint(ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                      ImageMath::ExprBase const* outExpr) const override {
    return apply(inExpr, in, out, outExpr);
  }
  std::unique_ptr<LinearOperator> clone() const override;
  /// Filters frame i alone (whatever in's selection), with the checks of apply.
  Status applyFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                    ImageMath::ExprBase const* outExpr) const;

  /// Frames held in memory are filtered on the CPU beside the GL thread: prepareCpu (GL thread) readies frames
  /// of `width` pixels (before padding), false without a one-row Fourier kernel. cpuFrame then evaluates one
  /// frame's own expression (convertToSharedImgExpr) on the CPU into `into` (a one-channel float frame of the
  /// prepared width plus the padding, reused from frame to frame; the padding columns come out as the GPU
  /// path's: the filtered zeros beside the frame) and filters its rows; it touches no GL, so any thread may
  /// call it. False when the expression cannot run on the CPU or the frame was not prepared for.
  bool prepareCpu(int width);
  bool cpuFrame(ImageMath::ExprBase const& frameExpr, std::shared_ptr<MemImage> const& into) const;

private:
  Status check(SharedImageSet const& in, SharedImageSet const& out) const;
  /// A GPU image shaped like d, kept in `slot` for the following frames (zeroed when made).
  GlImage* scratchImage(std::shared_ptr<GlImage>& slot, ImageDescriptor const& d) const;
  Status filterFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                     ImageMath::ExprBase const* outExpr) const;

  GlImage const* m_kernel = nullptr;
  bool m_kernelValid = false;
  int m_padLeft = 0, m_padRight = 0, m_edgeFade = 0;
  int m_cpuWidth = 0;  // the unpadded width prepareCpu readied
  // Per filtered column of the CPU path, what the fade's columns beyond a narrower padding add per unit of the
  // row's edge value on that side (empty where the padding holds the whole fade).
  std::vector<double> m_fadeShareLeft, m_fadeShareRight;
  // Per-frame intermediates, reused from frame to frame: a fresh GPU image per frame costs more than its
  // filtering at large detector sizes.
  mutable std::shared_ptr<GlImage> m_evalScratch, m_padScratch;
  mutable GlConvolutionFilter m_filter{nullptr, true};
};

}  // namespace Tessarin::CT
