/*
 * Fills each slice on its own by growing its known region one ring of pixels at a time. Flags in
 * `known` say which pixels may be read, flags in `queued` keep a pixel from entering two rings,
 * and the lists `layer` and `next` hand the rings over. Values go straight into the image's
 * memory, and the status turns to success only after the last slice.
 */
#include "Lib/ImageInpaintingAlgorithm.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"

#include <vector>

namespace Tessarin {

ImageInpaintingAlgorithm::ImageInpaintingAlgorithm(SharedImage& image, SharedImage const* mask)
    : m_image(image), m_mask(mask) {}

void ImageInpaintingAlgorithm::compute() {
  // Set first so that every early return below reports failure without setting it again.
  setStatus(UnusableInput);
  MemImage* mem = m_image.mem();
  // Owns the mask built from the image's own one; `maskImage` is only a raw pointer into it, so
  // this must live until the end of the function.
  std::shared_ptr<SharedImage> own;
  SharedImage const* maskImage = m_mask;
  if (!maskImage && m_image.mask()) {
    own = m_image.mask()->createExplicitMask(m_image);
    maskImage = own.get();
  }
  MemImage const* mask = maskImage ? maskImage->mem() : nullptr;
  if (!mem || !mask || mask->descriptor().size() != mem->descriptor().size()) {
    Log::error("Lib.ImageInpainting", "Inpainting needs an image with pixels and a mask of its size");
    return;
  }
  int const w = mem->width(), h = mem->height(), channels = mem->channels();
  std::size_t const area = std::size_t(w) * h;
  bool anyKnown = false;
  std::vector<double> sum(std::size_t(channels), 0.0);
  for (int z = 0; z < mem->slices(); ++z) {
    std::vector<char> known(area);
    std::vector<int> layer, next;
    for (std::size_t p = 0; p < area; ++p) known[p] = mask->elementAsDouble(mask->elementIndex(int(p % w), int(p / w), z)) != 0;
    // Appends the unknown neighbours of p that are not yet queued. `known` is captured by
    // reference, so later calls see the pixels filled in between.
    auto unknownNeighbours = [&](int p, std::vector<char>& queued, std::vector<int>& out) {
      int const x = p % w, y = p / w;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int const u = x + dx, v = y + dy;
          if (u < 0 || v < 0 || u >= w || v >= h) continue;
          int const q = v * w + u;
          if (!known[std::size_t(q)] && !queued[std::size_t(q)]) {
            queued[std::size_t(q)] = 1;
            out.push_back(q);
          }
        }
    };
    std::vector<char> queued(area);
    for (std::size_t p = 0; p < area; ++p)
      if (known[p]) {
        anyKnown = true;
        unknownNeighbours(int(p), queued, layer);
      }
    std::vector<double> values;
    while (!layer.empty()) {
      // The means of a ring are buffered and written only after all are computed, so the result
      // does not depend on the order within the ring. In a one-row image 10, ?, ?, 40 both gaps
      // are in the first ring and become 10 and 40; writing at once would make the second (10 +
      // 40) / 2 = 25.
      values.assign(layer.size() * std::size_t(channels), 0.0);
      for (std::size_t k = 0; k < layer.size(); ++k) {
        int const x = layer[k] % w, y = layer[k] / w;
        std::fill(sum.begin(), sum.end(), 0.0);
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int const u = x + dx, v = y + dy;
            if (u < 0 || v < 0 || u >= w || v >= h || !known[std::size_t(v) * w + u]) continue;
            ++count;
            for (int c = 0; c < channels; ++c) sum[std::size_t(c)] += mem->elementAsDouble(mem->elementIndex(u, v, z, c));
          }
        // The count is at least 1: a pixel is queued only from a neighbour that is known by the
        // time its ring is processed.
        for (int c = 0; c < channels; ++c) values[k * std::size_t(channels) + std::size_t(c)] = sum[std::size_t(c)] / count;
      }
      next.clear();
      for (std::size_t k = 0; k < layer.size(); ++k) {
        int const x = layer[k] % w, y = layer[k] / w;
        for (int c = 0; c < channels; ++c)
          mem->setElementFromDouble(mem->elementIndex(x, y, z, c), values[k * std::size_t(channels) + std::size_t(c)]);
        known[std::size_t(layer[k])] = 1;
      }
      for (int p : layer) unknownNeighbours(p, queued, next);
      layer.swap(next);
    }
  }
  // A slice without known pixels stays as it is when another slice has some; only when no slice
  // has any does the call fail, and then nothing was written.
  if (!anyKnown) {
    Log::error("Lib.ImageInpainting", "Inpainting has no known pixel to fill from");
    return;
  }
  m_image.setDirtyMem();
  setStatus(Success);
}

}  // namespace Tessarin
