/*
 * Computes the discrete Laplacian of each selected image by giving detail::applyImageByImage an
 * action and a step. The step checks that extents and channels agree, then assigns the stencil
 * expression for the image's dimension. Since the operator is its own adjoint, the class uses this
 * one path for both directions.
 */
#include "reconstruction/operators/LaplaceOperator.h"

#include "reconstruction/OutputExpression.h"
#include "reconstruction/operators/ImageByImage.h"
#include "reconstruction/operators/StencilKernels.h"

#include "Core/Log.h"

namespace Tessarin::CT {

namespace {
constexpr char kCategory[] = "CT.LaplaceOperator";
}

Status LaplaceOperator::apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  if (in.size() != out.size()) {
    Log::error(kCategory, "Number of images does not match.");
    return WrongInput;
  }
  // The output selection is not consulted, and ZeroFill never occurs, which is why the step
  // ignores its action argument.
  auto action = [&](int i) {
    return in.selection().isSelected(i, Selection::EmptyIsAll) ? detail::ImageAction::Compute
                                                                : detail::ImageAction::Skip;
  };
  auto step = [](SharedImage const& u, SharedImage& r, detail::ImageAction) -> Status {
    ImageDescriptor const& a = u.descriptor();
    ImageDescriptor const& b = r.descriptor();
    if (a.size() != b.size() || a.channels() != b.channels()) {
      Log::error(kCategory, "Image {}x{}x{} with {} channels does not fit the output {}x{}x{} with {} channels.",
                 a.width(), a.height(), a.slices(), a.channels(), b.width(), b.height(), b.slices(), b.channels());
      return WrongInput;
    }
    ImageMath::Array<SharedImage> target(r);
    bool written = false;
    // In one dimension 3, 5, 9 gives 2, 2, -4: the first voxel is 5 - 6 + 3, with the edge value 3
    // repeated as its left neighbour. A constant image gives zero everywhere.
    switch (a.dimension()) {
      case 1: written = (target = kernels::laplace1(u)).ok(); break;
      case 2: written = (target = kernels::laplace2(u)).ok(); break;
      case 3: written = (target = kernels::laplace3(u)).ok(); break;
      default:
        Log::error(kCategory, "Images of dimension {} are not supported.", a.dimension());
        return WrongInput;
    }
    return detail::written(written, kCategory, "The Laplacian");
  };
  return detail::applyImageByImage(in, out, outExpr, 1, action, step);
}

std::unique_ptr<LinearOperator> LaplaceOperator::clone() const { return std::make_unique<LaplaceOperator>(*m_domain); }

}  // namespace Tessarin::CT
