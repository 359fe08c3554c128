/*
 * Turns scalar images into forward-difference gradients and, as the adjoint, gradients back into
 * one negative divergence. Both directions compare the sets, then give detail::applyImageByImage
 * an action per image index, derived from the two selections, and a step that checks one image
 * pair and assigns the stencil expression for its dimension. That driver owns the loop, the
 * private copies and the output expression, so a step sees one input and one result.
 */
#include "reconstruction/operators/FiniteDifferences.h"

#include "reconstruction/OutputExpression.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/operators/ImageByImage.h"
#include "reconstruction/operators/StencilKernels.h"

#include "Core/Log.h"

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.FiniteDifferences";

bool selected(SharedImageSet const& set, int i) { return set.selection().isSelected(i, Selection::EmptyIsAll); }

// Must pass before an image is read: apply takes a channel count from image 0, which needs a
// non-empty set, and both directions use one index for the two sets.
Status checkSets(SharedImageSet const& in, SharedImageSet const& out) {
  if (in.size() != out.size()) {
    Log::error(kCategory, "Number of images does not match.");
    return WrongInput;
  }
  if (in.size() == 0) {
    Log::error(kCategory, "The image sets hold no images.");
    return WrongInput;
  }
  return Success;
}

// Reached for computed images but not for zero-filled ones. Passing 1 demands a scalar source; 0
// turns that test off for the adjoint, whose source has one channel per axis.
Status checkPair(SharedImage const& source, SharedImage const& result, int expectedSourceChannels) {
  ImageDescriptor const& a = source.descriptor();
  ImageDescriptor const& b = result.descriptor();
  if (a.size() != b.size()) {
    Log::error(kCategory, "Image sizes do not match: {}x{}x{} input, {}x{}x{} output.", a.width(), a.height(),
               a.slices(), b.width(), b.height(), b.slices());
    return WrongInput;
  }
  if (expectedSourceChannels == 1 && a.channels() != 1) {
    Log::error(kCategory, "Input images must have one channel, not {}.", a.channels());
    return WrongInput;
  }
  return Success;
}

Status unsupportedDimension(int d) {
  Log::error(kCategory, "Images of dimension {} are not supported.", d);
  return WrongInput;
}

}  // namespace

// The last axis longer than one decides, and shorter axes before it keep their channel: 1x5x1
// gives 2, 64x1x10 gives 3.
int FiniteDifferences::gradientChannels(ImageDescriptor const& d) {
  if (d.slices() > 1) return 3;
  if (d.height() > 1) return 2;
  return 1;
}

Status FiniteDifferences::apply(SharedImageSet const& in, SharedImageSet& out, ImageMath::ExprBase const* outExpr) const {
  if (Status s = checkSets(in, out); s != Success) return s;
  int const d0 = in.get(0)->descriptor().dimension();
  auto action = [&](int i) {
    bool const a = selected(in, i), b = selected(out, i);
    // If `in` selects just image 0 and `out` just image 1, both get a zero gradient and image 2 is
    // skipped.
    if (!a && !b) return detail::ImageAction::Skip;
    return a && b ? detail::ImageAction::Compute : detail::ImageAction::ZeroFill;
  };
  auto step = [](SharedImage const& u, SharedImage& g, detail::ImageAction a) -> Status {
    int const d = u.descriptor().dimension();
    // Tested ahead of the zero fill too, so a result with the wrong channel count is rejected even
    // when its gradient would be zero.
    if (d != g.descriptor().channels()) {
      Log::error(kCategory, "Number of channels in output not correct.");
      return WrongInput;
    }
    if (a == detail::ImageAction::ZeroFill) {
      return detail::written(detail::zeroFill(g), kCategory, "The zero gradient");
    }
    if (Status s = checkPair(u, g, 1); s != Success) return s;
    ImageMath::Array<SharedImage> target(g);
    bool written = false;
    // In one dimension u = 3, 5, 9 gives 2, 4, -9; the last value is 0 - 9 because the border
    // reads as zero.
    switch (d) {
      case 1: written = (target = kernels::forwardDifferences1(u)).ok(); break;
      case 2: written = (target = kernels::forwardDifferences2(u)).ok(); break;
      case 3: written = (target = kernels::forwardDifferences3(u)).ok(); break;
      default: return unsupportedDimension(d);
    }
    return detail::written(written, kCategory, "The forward differences");
  };
  // d0 comes from the first image and serves the output plan; each step checks its own image's
  // dimension.
  return detail::applyImageByImage(in, out, outExpr, d0, action, step);
}

Status FiniteDifferences::applyAdjoint(SharedImageSet const& in, SharedImageSet& out,
                                       ImageMath::ExprBase const* outExpr) const {
  if (Status s = checkSets(in, out); s != Success) return s;
  auto action = [&](int i) {
    return selected(in, i) && selected(out, i) ? detail::ImageAction::Compute : detail::ImageAction::ZeroFill;
  };
  auto step = [](SharedImage const& g, SharedImage& v, detail::ImageAction a) -> Status {
    int const c = g.descriptor().channels();
    int const d = v.descriptor().dimension();
    if (c != d) {
      Log::error(kCategory, "Number of channels in Input not correct.");
      return WrongInput;
    }
    if (a == detail::ImageAction::ZeroFill) {
      return detail::written(detail::zeroFill(v), kCategory, "The zero divergence");
    }
    if (Status s = checkPair(g, v, 0); s != Success) return s;
    ImageMath::Array<SharedImage> target(v);
    bool written = false;
    // In one dimension g = 2, 4, -9 gives 0 - 2, 2 - 4, 4 + 9, that is -2, -2, 13.
    switch (c) {
      case 1: written = (target = kernels::negativeDivergence1(g)).ok(); break;
      case 2: written = (target = kernels::negativeDivergence2(g)).ok(); break;
      case 3: written = (target = kernels::negativeDivergence3(g)).ok(); break;
      default: return unsupportedDimension(d);
    }
    return detail::written(written, kCategory, "The negative divergence");
  };
  return detail::applyImageByImage(in, out, outExpr, 1, action, step);
}

std::unique_ptr<LinearOperator> FiniteDifferences::clone() const { return std::make_unique<FiniteDifferences>(*m_domain); }

std::unique_ptr<SharedImageSet> FiniteDifferences::createRangeSis() const {
  if (!m_domain || m_domain->size() == 0) return std::make_unique<SharedImageSet>();
  ImageDescriptor const& d = m_domain->get(-1)->descriptor();
  PixelType const type = d.pixelType();
  bool const floating = type == PixelType::Float || type == PixelType::Double;
  // Differences can be negative, so a uint16 volume of several slices gets 3-channel float images,
  // while a double volume stays double.
  return detail::cloneContainer(*m_domain, floating ? std::optional<PixelType>() : PixelType::Float, gradientChannels(d));
}

}  // namespace Tessarin::CT
