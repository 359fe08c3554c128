#include "Lib/PoissonNoise.h"

#include "Core/ThreadPool.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <cmath>
#include <future>
#include <random>
#include <vector>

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
  // Copies on the calling thread (a GPU frame is downloaded there), draws on the pool: every frame has its
  // own stream, so the result does not depend on the order the workers take them.
  std::vector<std::shared_ptr<MemImage>> copies;
  for (int i = 0; i < set.size(); ++i) {
    SharedImage const* img = set.get(i);
    MemImage const* mem = img ? img->mem() : nullptr;
    if (!mem) return nullptr;
    copies.push_back(mem->clone());
    if (!copies.back()) return nullptr;
  }
  auto draw = [&](size_t i) { return apply(*copies[i], valuePerCount, s, std::uint64_t(i)); };
  bool ok = true;
  auto& pool = Threading::ThreadPool::global();
  if (pool.isWorkerThread()) {
    // Waiting on futures from inside the pool could starve it: draw here.
    for (size_t i = 0; i < copies.size(); ++i) ok = draw(i) && ok;
  } else {
    std::vector<std::future<bool>> draws;
    for (size_t i = 0; i < copies.size(); ++i) draws.push_back(pool.enqueue(draw, i));
    for (auto& d : draws) ok = d.get() && ok;
  }
  if (!ok) return nullptr;
  for (int i = 0; i < set.size(); ++i) {
    auto shared = std::make_shared<SharedImage>(std::move(copies[size_t(i)]));
    shared->setMatrixToWorld(set.get(i)->matrixToWorld());
    out->add(std::move(shared));
    if (set.hasTimestamps()) out->setTimestamp(i, set.timestamp(i));
  }
  return out;
}

}  // namespace Tessarin::PoissonNoise
