/*
 * Scores every sinogram column by its spread about its own mean, since projecting along the grid
 * lines gives sharp peaks and gaps while other angles blur them, then looks for the peak row in
 * the winning column alone and converts both indices to world values.
 */
#include "calibration/distortion/RadonLineSearch.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"

#include <vector>

namespace Tessarin::CT::detail {

std::optional<RadonLine> getBestRadonLine(SharedImage& sinogram) {
  TypedImage<float> const* mem = sinogram.typedMem<float>();
  if (!mem) {
    Log::error("", "Failed to get transformed bead image as float image");
    return std::nullopt;
  }
  int const w = mem->width(), h = mem->height();
  if (w <= 0 || h <= 0) return std::nullopt;
  float const* data = mem->pointer();
  int best = 0;
  double bestSpread = 0.0;
  for (int x = 0; x < w; ++x) {
    float sum = 0.0f;
    for (int y = 0; y < h; ++y) sum += data[std::size_t(y) * w + x];
    float const mean = sum / float(h);
    float spread = 0.0f;
    for (int y = 0; y < h; ++y) {
      float d = data[std::size_t(y) * w + x] - mean;
      spread += d * d;
    }
    if (x == 0 || bestSpread < double(spread)) {
      best = x;
      bestSpread = double(spread);
    }
  }
  int row = 0;
  for (int y = 1; y < h; ++y)
    if (data[std::size_t(row) * w + best] < data[std::size_t(y) * w + best]) row = y;
  Eigen::Matrix4d const m = sinogram.pixelToWorldMatrix();
  // The column index is returned beside its angle: with a step of 0.5 and an origin of -45, column
  // 100 gives 5 degrees.
  return RadonLine{m(0, 0) * best + m(0, 3), m(1, 1) * row + m(1, 3), best};
}

}  // namespace Tessarin::CT::detail
