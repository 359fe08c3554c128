// Both total-variation terms: they share the difference operator and differ in the per-voxel norm.
#include "reconstruction/AnisotropicTV.h"
#include "reconstruction/IsotropicTV.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/operators/FiniteDifferences.h"

#include "ImageMath/ImageMath.h"

#include <stdexcept>

namespace Tessarin::CT {

namespace {

// Adds up in double and rounds to float once at the end, so small entries are not lost against a
// large running total; an empty vector gives 0.
float sumOf(Eigen::VectorXd const& v) {
  double total = 0.0;
  for (Eigen::Index i = 0; i < v.size(); ++i) total += v[i];
  return static_cast<float>(total);
}

}  // namespace

IsotropicTV::IsotropicTV(SharedImageSet const& x) : Functional(std::make_unique<FiniteDifferences>(x), nullptr, false) {}

// Takes the Euclidean length across a voxel's channels before summing: differences (3, 4) add 5,
// where AnisotropicTV adds 7.
float IsotropicTV::evalImpl(SharedImageSet const& r) const {
  if (r.size() == 0) return 0.0f;
  return sumOf(ImageMath::channelLength(ImageMath::Array<SharedImageSet const>(r)).sum());
}

// Derivative with respect to the differences r, not the volume: each voxel's channel vector is
// divided by its length, so (3, 4) becomes (0.6, 0.8). The size check must come first, because the
// channel count is read from a frame.
Status IsotropicTV::gradientImpl(SharedImageSet const& r, SharedImageSet& g) const {
  if (r.size() == 0) return Success;
  int const channels = r.get(-1)->descriptor().channels();
  // The 1e-32 under the root keeps a voxel without differences at 0 / 1e-16 = 0 instead of 0 / 0.
  ImageMath::StashVariable<double> v(channels);
  // The stash reads all channels of a voxel before any is written, so r and g may be the same set.
  auto const n = ImageMath::stash(ImageMath::Array<SharedImageSet const>(r),
                                  v / ImageMath::sqrt(ImageMath::channelSum(v * v) + ImageMath::Scalar<float>(1e-32f)));
  ImageMath::Array<SharedImageSet> out(g);
  return detail::written(out = n, "CT.Functional", "The TV gradient");
}

std::unique_ptr<LinearOperator> IsotropicTV::hessianImpl(SharedImageSet const&) const {
  throw std::runtime_error("Not implemented");
}

AnisotropicTV::AnisotropicTV(SharedImageSet const& x)
    : Functional(std::make_unique<FiniteDifferences>(x), nullptr, false) {}

float AnisotropicTV::evalImpl(SharedImageSet const& r) const {
  if (r.size() == 0) return 0.0f;
  return sumOf(ImageMath::Array<SharedImageSet const>(r).l1Norm());
}

// Channels are independent here, so (3, -4) becomes (1, -1) with no length to divide by and no
// channel count to look up.
Status AnisotropicTV::gradientImpl(SharedImageSet const& r, SharedImageSet& g) const {
  ImageMath::Array<SharedImageSet> out(g);
  return detail::written(out = ImageMath::sign(ImageMath::Array<SharedImageSet const>(r)), "CT.Functional",
                         "The TV gradient");
}

// Throws instead of returning a Status, so callers cannot handle this through the usual status
// check.
std::unique_ptr<LinearOperator> AnisotropicTV::hessianImpl(SharedImageSet const&) const {
  throw std::runtime_error("Not implemented");
}

}  // namespace Tessarin::CT
