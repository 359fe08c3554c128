#pragma once
// One energy bin of the polychromatic intensity, added in place to every selected intensity image:
//     out += w * exp(min(max(sum_c -d_c mu_c, lowest float), 0))
// with d_c channel c of the integrated densities (one channel per material, 1 to 4, of the intensities' pixel type) and mu_c that material's
// attenuation at the bin's energy. One density image serves every intensity image, or one per image. Any
// pixel type of the intensities: the bin's total is stored in it, rounded halves away from zero and
// saturated for the integer types (an unsigned store of a negative total gives 0, a signed one clamps), so
// an integer output rounds after every bin. NaN stays NaN in float and double outputs and is stored as 0 in
// the integer ones. Tests: tests/simulation/SpectralIntensityAccumulationTest.cpp.
#include <vector>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT::Spectral {

/// False (a line in "CT.Spectral", nothing written) for shapes outside the kernel: an intensity image with
/// more than one channel, a density image of another pixel type or size or with another channel count than `mu`, or a
/// density set that has neither one image nor one per intensity image.
bool accumulateIntensityBin(SharedImageSet& intensities, SharedImageSet const& densities, std::vector<float> const& mu,
                            float weight);

}  // namespace Tessarin::CT::Spectral
