#pragma once
// Seeded Poisson noise of photon-count images. A pixel of value v stands for v / valuePerCount detected
// photons; it becomes valuePerCount * N with N drawn from Poisson(v / valuePerCount), so its mean stays v
// and its variance is v * valuePerCount. Negative and non-finite values give 0 photons.
// Reproducible: the same seed and frame index give the same draws; every frame has its own stream, so
// frames can be drawn in any order. Integer pixels keep saturating stores.
// Tests: tests/sdk/Lib/PoissonNoiseTest.cpp.
#include <cstdint>
#include <memory>
#include <optional>

namespace Tessarin {

class MemImage;
class SharedImageSet;

namespace PoissonNoise {

/// Draws the noise into `image` in place; stream `frame` of `seed`. False for valuePerCount <= 0.
bool apply(MemImage& image, double valuePerCount, std::uint64_t seed, std::uint64_t frame = 0);

/// A new set holding one noisy copy per frame of `set`, in frame order (poses and timestamps kept, no
/// components); null when a frame has no readable pixels. Without a seed one is drawn from the system.
std::unique_ptr<SharedImageSet> noisyCopy(SharedImageSet const& set, double valuePerCount,
                                          std::optional<std::uint64_t> seed);

}  // namespace PoissonNoise
}  // namespace Tessarin
