#include "ML/ImageResampler.h"

#include "Core/Log.h"
#include "Lib/ImageResamplingAlgorithm.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <exception>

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
  // CPU copies first, on this thread (a GPU-only image is downloaded where the context is current).
  for (int i = 0; i < n; ++i)
    if (SharedImage const* image = input.get(i)) image->mem();
  // One team over the images: a frame is too small for a team of its own, whose threads would wait at its
  // end for the slowest. A single image keeps the parallel loop over its rows inside the warp.
  std::vector<std::unique_ptr<MemImage>> warped(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(dynamic) if (n > 1)
  for (int i = 0; i < n; ++i) {
    SharedImage const* image = input.get(i);
    ImageDescriptorWorld const& grid = grids.size() == 1 ? grids.front() : grids[std::size_t(i)];
    try {
      if (image) warped[std::size_t(i)] = ImageResamplingAlgorithm::warp(*image, grid, !nearest);
    } catch (std::exception const&) {
      warped[std::size_t(i)].reset();  // reported below as an image that could not be resampled
    }
  }
  for (int i = 0; i < n; ++i) {
    if (!warped[std::size_t(i)]) {
      Log::error("ML.ImageResampler", "Image {} could not be resampled", i);
      return nullptr;
    }
    ImageDescriptorWorld const& grid = grids.size() == 1 ? grids.front() : grids[std::size_t(i)];
    auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(warped[std::size_t(i)])));
    shared->setMatrixToWorld(grid.matrixToWorld());
    out->add(std::move(shared));
  }
  return out;
}

}  // namespace Tessarin::ML
