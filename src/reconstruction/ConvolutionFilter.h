#pragma once
// Convolution of every selected frame with a GPU kernel image (see GL/GlConvolutionFilter.h for the kernel
// layout and the border rule). Domain and range are the same borrowed set; applyAdjoint is apply, which is
// the true adjoint for kernels symmetric about their centre. The kernel is borrowed and handed to the GPU
// filter once per setKernel. Runs on the thread that holds the GL context.
// Tests: tests/reconstruction/ConvolutionFilterTest.
#include "reconstruction/LinearOperatorEvalInputExpr.h"

#include "GL/GlConvolutionFilter.h"

namespace Tessarin::CT {

class ConvolutionFilter : public LinearOperatorEvalInputExpr<false> {
public:
  explicit ConvolutionFilter(SharedImageSet const& set, GlImage const* kernel = nullptr);

  /// Replaces the kernel; true when the GPU filter accepted it (false for null).
  bool setKernel(GlImage const* kernel);
  GlImage const* kernel() const { return m_kernel; }
  bool kernelValid() const { return m_kernelValid; }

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

private:
  Status filterFrame(int i, ImageMath::ExprBase const& inExpr, SharedImageSet const& in, SharedImageSet& out,
                     ImageMath::ExprBase const* outExpr) const;

  GlImage const* m_kernel = nullptr;
  bool m_kernelValid = false;
  mutable GlConvolutionFilter m_filter{nullptr, true};
};

}  // namespace Tessarin::CT
