/*
 * Adds the contribution of one energy bin to running intensity totals. A caller clears the images
 * once and then calls this for each bin, as nothing is reset here. The shape checks all come
 * before the single assignment that writes.
 */
#include "simulation/spectral/IntensityAccumulation.h"

#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "ImageMath/ImageMath.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <limits>
#include <string>

namespace Tessarin::CT::Spectral {

bool accumulateIntensityBin(SharedImageSet& intensities, SharedImageSet const& densities, std::vector<float> const& mu,
                            float weight) {
  auto fail = [](std::string const& why) {
    Log::error(kLogCategory, "Intensity accumulation failed: {}", why);
    return false;
  };
  if (mu.empty() || mu.size() > 4) return fail(std::to_string(mu.size()) + " materials (1 to 4 are supported)");
  if (densities.size() != 1 && densities.size() != intensities.size())
    return fail(std::to_string(densities.size()) + " density images for " + std::to_string(intensities.size()) +
                " intensity images");
  // Excluded images are checked too, so a misfit in an unselected image still refuses the call.
  for (int i = 0; i < intensities.size(); ++i) {
    ImageDescriptor const& o = intensities.get(i)->descriptor();
    ImageDescriptor const& d = densities.get(densities.size() == 1 ? 0 : i)->descriptor();
    if (o.channels() != 1) return fail("intensity image " + std::to_string(i) + " has more than one channel");
    // The typed loop reads the densities in the intensities' pixel type.
    if (d.pixelType() != o.pixelType())
      return fail("density image of intensity image " + std::to_string(i) + " is of another pixel type");
    if (std::size_t(d.channels()) != mu.size())
      return fail("density image of intensity image " + std::to_string(i) + " holds " + std::to_string(d.channels()) +
                  " channels for " + std::to_string(mu.size()) + " materials");
    if (d.width() != o.width() || d.height() != o.height() || d.slices() != o.slices())
      return fail("density image of intensity image " + std::to_string(i) + " differs in size");
  }
  ImageMath::Array<SharedImageSet const> d(densities);
  // The upper clamp keeps the exponential at 1 or below: with mu = (0.2, 0.1), densities (2, 1)
  // sum to -0.5 and add 0.607 * weight, while a sum of +0.3 is cut to 0 and adds exactly weight.
  auto term = weight * ImageMath::exp(ImageMath::channelSum(-d * mu).clamp(std::numeric_limits<float>::lowest(), 0));
  ImageMath::Array<SharedImageSet> out(intensities);
  // The expression is evaluated here, and the result of the assignment tells whether the images
  // were written.
  if (!(out += term)) return fail("the intensities could not be written");
  return true;
}

}  // namespace Tessarin::CT::Spectral
