#include "simulation/spectral/SpectralKernels.h"

#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Tessarin::CT::Spectral {

namespace {

float* floatPixels(SharedImageSet const& set, int frame, std::size_t& count) {
  SharedImage* img = set.get(frame);
  if (!img || img->descriptor().pixelType() != PixelType::Float) return nullptr;
  MemImage* mem = img->mem();
  if (!mem) return nullptr;
  count = mem->elementCount();
  return static_cast<float*>(mem->data());
}

template <typename F>
void forEachElement(SharedImageSet& set, F f) {
  for (int i = 0; i < set.size(); ++i) {
    std::size_t n = 0;
    float* p = floatPixels(set, i, n);
    if (!p) continue;
#pragma omp parallel for schedule(static) if (n > 65536)
    for (std::ptrdiff_t k = 0; k < std::ptrdiff_t(n); ++k) p[k] = f(p[k]);
    set.get(i)->setDirtyMem();
  }
}

}  // namespace

bool accumulatePathLengths(SharedImageSet& basis, SharedImageSet const& paths, Eigen::Vector2f const& scales) {
  if (basis.size() != paths.size()) return false;
  for (int i = 0; i < basis.size(); ++i) {
    SharedImage const* b = basis.get(i);
    SharedImage const* p = paths.get(i);
    if (!b || !p || b->descriptor().channels() != 2 || p->descriptor().channels() != 1 ||
        b->descriptor().size() != p->descriptor().size() || b->descriptor().pixelType() != PixelType::Float ||
        p->descriptor().pixelType() != PixelType::Float)
      return false;
  }
  for (int i = 0; i < basis.size(); ++i) {
    std::size_t nb = 0, np = 0;
    float* b = floatPixels(basis, i, nb);
    float const* p = floatPixels(paths, i, np);
    if (!b || !p || nb != 2 * np) return false;
#pragma omp parallel for schedule(static) if (np > 65536)
    for (std::ptrdiff_t k = 0; k < std::ptrdiff_t(np); ++k) {
      b[2 * k] += scales[0] * p[k];
      b[2 * k + 1] += scales[1] * p[k];
    }
    basis.get(i)->setDirtyMem();
  }
  return true;
}

void fillZero(SharedImageSet& set) {
  forEachElement(set, [](float) { return 0.0f; });
}

void clampValues(SharedImageSet& set, float lower, float upper) {
  forEachElement(set, [=](float v) { return std::isnan(v) ? v : std::min(std::max(v, lower), upper); });
}

void negativeLog(SharedImageSet& set) {
  forEachElement(set, [](float v) { return -std::log(v); });
}

}  // namespace Tessarin::CT::Spectral
