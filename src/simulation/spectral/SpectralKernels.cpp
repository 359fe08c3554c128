#include "simulation/spectral/SpectralKernels.h"

#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::CT::Spectral {

// Every step is an image formula: the engine takes the GPU where the frames are (the viewed channel through the
// colour write mask), the typed CPU loop of the frame's pixel type elsewhere, and stores by its conversion
// table (rounding halves away from zero, saturating integer stores).

bool accumulatePathLengths(SharedImageSet& basis, SharedImageSet const& paths, Eigen::Vector2f const& scales) {
  if (paths.size() != 1 && basis.size() != paths.size()) return false;
  for (int i = 0; i < basis.size(); ++i) {
    SharedImage const* b = basis.get(i);
    SharedImage const* p = paths.get(paths.size() == 1 ? 0 : i);
    if (!b || !p || b->descriptor().channels() != 2 || p->descriptor().channels() != 1 ||
        b->descriptor().size() != p->descriptor().size() || b->descriptor().pixelType() != p->descriptor().pixelType())
      return false;
  }
  ImageMath::Array<SharedImageSet> b(basis);
  ImageMath::Array<SharedImageSet const> p(paths);
  for (std::uint64_t k = 0; k < 2; ++k) {
    auto view = b.channels({k});
    if (!(view += scales[int(k)] * p)) return false;
  }
  return true;
}

bool fillZero(SharedImageSet& set) {
  // A fill, not a product with 0: NaN and infinite path lengths must not survive into the next mesh.
  ImageMath::Array<SharedImageSet> a(set);
  return a.assign(0.0f);
}

bool clampValues(SharedImageSet& set, float lower, float upper) {
  ImageMath::Array<SharedImageSet> a(set);
  return a.assign(a.clamp(lower, upper));
}

bool negativeLog(SharedImageSet& set) {
  ImageMath::Array<SharedImageSet> a(set);
  return a.assign(-ImageMath::log(a));
}

}  // namespace Tessarin::CT::Spectral
