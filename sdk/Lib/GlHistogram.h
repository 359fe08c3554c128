#pragma once
// Histogram of an image's first channel (value units) under a mask: `binCount` equal bins over
// [min, max], the top value counted in the last bin, values outside the range and pixels the mask
// excludes (value 0) not counted. The counts are taken from the CPU copy (OpenCV calcHist), so the GPU
// copy need not be current. Tests: tests/sdk/Lib/ImageProcessingStandInsTest.
#include "Lib/TypedImage.h"

#include <Eigen/Core>

#include <memory>

namespace Tessarin {

class Mask;
class SharedImage;

class GlHistogram {
public:
  void setMinmaxIntensity(Eigen::Vector2d const& range) { m_range = range; }
  void setBinCount(int bins) { m_bins = bins; }

  /// Counts the image's pixels; false (no data) for an image without pixels, a mask of another size, no bins
  /// or an empty range.
  bool update(SharedImage const& image, Mask const* mask = nullptr);
  /// The counts, one float per bin (1 x bins), or null before a successful update.
  TypedImage<float> const* typedData() const { return m_data.get(); }

private:
  Eigen::Vector2d m_range{0.0, 1.0};
  int m_bins = 256;
  std::unique_ptr<TypedImage<float>> m_data;
};

}  // namespace Tessarin
