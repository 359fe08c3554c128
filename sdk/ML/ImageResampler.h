#pragma once
// Resamples the images of a set onto given grids (ImageDescriptorWorld: size, spacing, pose, pixel type and
// intensity mapping of the result), at equal world positions: trilinear, or nearest-neighbour for label maps.
// Positions more than half a pixel outside an input image read 0. Tests: tests/sdk/ML/ImageResamplerTest.
#include "Lib/ImageDescriptorWorld.h"

#include <memory>
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::ML {

class ImageResampler {
public:
  /// A new set whose image i is image i of `input` on grid i; one grid serves every image. `nearest` picks
  /// the nearest voxel instead of interpolating. Null when the input is empty, the number of grids is
  /// neither 1 nor the number of images, or an image cannot be resampled (no pixels, an invalid grid).
  std::unique_ptr<SharedImageSet> resample(SharedImageSet const& input, std::vector<ImageDescriptorWorld> const& grids,
                                           bool nearest = false) const;
};

}  // namespace Tessarin::ML
