#include "Lib/PoissonNoise.h"

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <cmath>
#include <random>

namespace Tessarin::PoissonNoise {

namespace {

// Decorrelates the streams of neighbouring frames (splitmix64 finaliser).
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

bool apply(MemImage& image, double valuePerCount, std::uint64_t seed, std::uint64_t frame) {
  if (!(valuePerCount > 0) || !std::isfinite(valuePerCount)) return false;
  std::mt19937_64 engine(mix(seed ^ mix(frame)));
  std::size_t const n = image.pixelCount() * static_cast<std::size_t>(image.channels());
  for (std::size_t k = 0; k < n; ++k) {
    double const mean = image.elementAsDouble(k) / valuePerCount;
    double count = 0;
    if (mean > 0 && std::isfinite(mean)) count = double(std::poisson_distribution<long long>(mean)(engine));
    image.setElementFromDouble(k, count * valuePerCount);
  }
  return true;
}

std::unique_ptr<SharedImageSet> noisyCopy(SharedImageSet const& set, double valuePerCount,
                                          std::optional<std::uint64_t> seed) {
  if (!(valuePerCount > 0)) return nullptr;
  std::uint64_t const s = seed ? *seed : (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
  auto out = set.clone(SharedImageSet::NoImages);
  if (!out) return nullptr;
  out->components().clear();
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* img = set.get(i);
    MemImage const* mem = img ? img->mem() : nullptr;
    if (!mem) return nullptr;
    std::shared_ptr<MemImage> copy = mem->clone();
    if (!copy || !apply(*copy, valuePerCount, s, std::uint64_t(i))) return nullptr;
    auto shared = std::make_shared<SharedImage>(std::move(copy));
    shared->setMatrixToWorld(img->matrixToWorld());
    out->add(std::move(shared));
    if (set.hasTimestamps()) out->setTimestamp(i, set.timestamp(i));
  }
  return out;
}

}  // namespace Tessarin::PoissonNoise
