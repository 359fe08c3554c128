#pragma once
// The projection input of the polychromatic simulation: per voxel of a CT set (Hounsfield values),
// 0.001 x density x basis weight, channel 0 for the first basis material (index 1, "H2O") and
// channel 1 for the second (index 0, "Al"). The factor turns g/cm^3 into g/mm^3, so a forward
// projection gives integrated densities in g/mm^2. Tests: tests/simulation/SpectralCTOperatorsTest.cpp.
#include "ImageMath/ImageMath.h"
#include "simulation/spectral/CTToMaterial.h"

namespace Tessarin::CT::Spectral {

inline auto basisDensityExpression(SharedImageSet const& ct) {
  using Leaf = ImageMath::Array<SharedImageSet const>;
  using Weight = ImageMath::internal::BinaryOpTpl<CTToMuRhoBasis, Leaf, ImageMath::Scalar<int>>;
  Leaf leaf(ct);
  ImageMath::internal::UnaryOpTpl<CTToDensity, Leaf> density(leaf, CTToDensity());
  Weight first(leaf, ImageMath::Scalar<int>(1), CTToMuRhoBasis());
  Weight second(leaf, ImageMath::Scalar<int>(0), CTToMuRhoBasis());
  return 0.001f * ImageMath::combineChannels(density * first, density * second);
}

/// One channel of the above: 0.001 x density x weight of basis `channel` (0 "H2O", 1 "Al"), for a
/// projector that takes single-channel input.
inline auto basisDensityChannel(SharedImageSet const& ct, int channel) {
  using Leaf = ImageMath::Array<SharedImageSet const>;
  Leaf leaf(ct);
  ImageMath::internal::UnaryOpTpl<CTToDensity, Leaf> density(leaf, CTToDensity());
  ImageMath::internal::BinaryOpTpl<CTToMuRhoBasis, Leaf, ImageMath::Scalar<int>> weight(
      leaf, ImageMath::Scalar<int>(channel == 0 ? 1 : 0), CTToMuRhoBasis());
  return 0.001f * (density * weight);
}

}  // namespace Tessarin::CT::Spectral
