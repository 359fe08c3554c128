#include "ML/ImageResampler.h"

#include "Core/Log.h"
#include "Lib/ImageResamplingAlgorithm.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

namespace Tessarin::ML {

std::unique_ptr<SharedImageSet> ImageResampler::resample(SharedImageSet const& input,
                                                         std::vector<ImageDescriptorWorld> const& grids,
                                                         bool nearest) const {
  int const n = input.size();
  if (n == 0 || grids.empty() || (grids.size() != 1 && int(grids.size()) != n)) {
    Log::error("ML.ImageResampler", "{} grids for {} images", grids.size(), n);
    return nullptr;
  }
  auto out = input.clone(SharedImageSet::NoImages);
  if (!out) return nullptr;
  for (int i = 0; i < n; ++i) {
    SharedImage const* image = input.get(i);
    ImageDescriptorWorld const& grid = grids.size() == 1 ? grids.front() : grids[std::size_t(i)];
    std::unique_ptr<MemImage> warped = image ? ImageResamplingAlgorithm::warp(*image, grid, !nearest) : nullptr;
    if (!warped) {
      Log::error("ML.ImageResampler", "Image {} could not be resampled", i);
      return nullptr;
    }
    auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(warped)));
    shared->setMatrixToWorld(grid.matrixToWorld());
    out->add(std::move(shared));
  }
  return out;
}

}  // namespace Tessarin::ML
