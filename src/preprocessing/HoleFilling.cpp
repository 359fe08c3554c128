/*
 * Replaces masked pixels in projection frames by the mean of their known neighbours, working
 * inwards from the rim of each hole. fillHoles checks the input, gathers the frames that fit the
 * mask and calls fill for their pixel type. All frames share one mask, so the hole counts refer to
 * mask pixels, not to pixels times frames.
 */
#include "preprocessing/HoleFilling.h"

#include "Core/Log.h"
#include "Core/Timer.h"

#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Tessarin::CT::Preprocessing {

namespace {

char const* const kCategory = "CT.ProjectionPreProcessing.Algorithm";
constexpr std::uint64_t kMaxSweeps = 10000;

template <typename T>
T storeMean(double mean) {
  // Integer means are cut towards zero, so 11.5 is stored as 11 and -2.5 as -2.
  if constexpr (std::is_integral_v<T>) return static_cast<T>(std::trunc(mean));
  else return static_cast<T>(static_cast<float>(mean));
}

template <typename T>
HoleFillingResult fill(std::uint8_t const* maskBytes, int w, int h, std::vector<MemImage*> const& frames) {
  HoleFillingResult r;
  r.ran = true;
  std::int64_t const pixels = std::int64_t(w) * h;
  std::uint64_t holes = 0;
#pragma omp parallel for schedule(static) reduction(+ : holes)
  for (std::int64_t i = 0; i < pixels; ++i) holes += maskBytes[i] != 0;
  r.holes = holes;
  if (holes == 0) return r;

  std::vector<T*> data;
  std::vector<int> layers;  // slices x channels of each frame
  std::vector<int> channels;
  for (MemImage* m : frames) {
    data.push_back(m->typed<T>()->pointer());
    layers.push_back(m->slices() * m->channels());
    channels.push_back(m->channels());
  }
  std::size_t sums = 0;
  for (int l : layers) sums += std::size_t(l);

  // Each sweep reads cur and records progress in next, so a pixel filled now serves as a source
  // only from the next sweep on. This makes the result independent of thread order. A 5 x 5 hole
  // amid known pixels closes in three sweeps: 16 rim pixels, then 8, then the centre.
  std::vector<std::uint8_t> cur(maskBytes, maskBytes + pixels), next(cur);
  while (r.filled < r.holes && r.sweeps < kMaxSweeps) {
    std::uint64_t filledNow = 0;
#pragma omp parallel reduction(+ : filledNow)
    {
      // One accumulator per thread, with a slot for each layer of each frame.
      std::vector<double> sum(sums);
#pragma omp for schedule(static)
      for (std::int64_t i = 0; i < pixels; ++i) {
        if (!cur[i]) continue;
        int const x = int(i % w), y = int(i / w);
        std::fill(sum.begin(), sum.end(), 0.0);
        int n = 0;
        for (int yy = y - 1; yy <= y + 1; ++yy)
          for (int xx = x - 1; xx <= x + 1; ++xx) {
            if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
            std::int64_t j = std::int64_t(yy) * w + xx;
            // Skipping holes also keeps threads apart: pixels being written are never read in the
            // same sweep.
            if (cur[j]) continue;
            ++n;
            std::size_t s = 0;
            for (std::size_t k = 0; k < data.size(); ++k)
              for (int l = 0; l < layers[k]; ++l, ++s) {
                // Channels are interleaved within a slice: with c = 3, layer 7 is slice 2, channel
                // 1.
                int const c = channels[k], z = l / c, ch = l % c;
                sum[s] += static_cast<double>(data[k][(std::size_t(z) * pixels + j) * c + ch]);
              }
          }
        if (n > 0) {
          for (double& v : sum) v /= n;
          next[i] = 0;
          ++filledNow;
        }
        // With no known neighbour the sums are still 0, so the hole is set to 0 and stays marked
        // for the next sweep.
        std::size_t s = 0;
        for (std::size_t k = 0; k < data.size(); ++k)
          for (int l = 0; l < layers[k]; ++l, ++s) {
            int const c = channels[k], z = l / c, ch = l % c;
            data[k][(std::size_t(z) * pixels + i) * c + ch] = storeMean<T>(sum[s]);
          }
      }
    }
    ++r.sweeps;
    r.filled += filledNow;
    std::memcpy(cur.data(), next.data(), cur.size());
    // Without progress further sweeps would change nothing. This happens when the mask covers the
    // whole image.
    if (filledNow == 0) break;
  }
  return r;
}

}  // namespace

HoleFillingResult fillHoles(ExplicitMask const& mask, SharedImageSet& set) {
  if (set.empty()) {
    LoggingTimer timer("fillHoles()", "ProjectionPreprocessingAlgorithm", true, 1, true);
    Log::error(kCategory, "Empty SharedImageSet -- Computation will be aborted");
    return {};
  }
  auto const* maskImage = mask.maskImageTyped();
  if (!maskImage) {
    Log::error(kCategory, "The dead-pixel mask holds no image; no holes are filled.");
    return {};
  }
  LoggingTimer timer("fillHoles()", "ProjectionPreprocessingAlgorithm", true, 1, true);
  int const w = maskImage->width(), h = maskImage->height();
  PixelType const type = set.img(-1)->descriptor().pixelType();
  std::vector<SharedImage*> selected = set.selectedImages(Selection::EmptyIsAll);
  std::vector<MemImage*> frames;
  std::vector<SharedImage*> processed;
  for (SharedImage* frame : selected) {
    MemImage* m = frame->mem();
    // fill uses one mask size and one pixel type for all frames, so a frame that differs is left
    // out while the others are still processed.
    if (!m || m->width() != w || m->height() != h || m->type() != type) {
      Log::error(kCategory, "Frame {} does not match the {} x {} dead-pixel mask; its holes are not filled.",
                 set.indexOf(frame), w, h);
      continue;
    }
    frames.push_back(m);
    processed.push_back(frame);
  }
  HoleFillingResult r;
  visitPixelType(type, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    r = fill<T>(maskImage->pointer(), w, h, frames);
  });
  // The pixels were written through raw pointers, so the frames have to be marked as changed
  // explicitly.
  for (SharedImage* frame : processed) frame->setDirtyMem();
  if (r.filled < r.holes) {
    if (r.sweeps >= kMaxSweeps) Log::warn(kCategory, "Number of max iterations reached while not all holes couls be closed.");
    else Log::warn(kCategory, "{} holes have no known pixel to be filled from and were set to 0.", r.holes - r.filled);
  }
  Log::info(kCategory, "Fixed {}/{} holes.", r.filled, r.holes);
  return r;
}

}  // namespace Tessarin::CT::Preprocessing
