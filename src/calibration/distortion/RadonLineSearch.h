#pragma once
// The strongest grid line of a sinogram (one column per projection angle, one row per line offset; world
// x of a column is its angle in degrees, world y of a row its offset): the column whose values spread
// most about their mean (unnormalised sum of squares, single precision, first maximum wins), then the row
// of that column's maximum (first maximum wins). angle and offset use only the diagonal and translation
// of the pixel-to-world matrix. Used by the grid-based distortion correction's grid search.
// Tests: tests/calibration/DistortionModelTest.
#include <optional>

namespace Tessarin {
class SharedImage;
}

namespace Tessarin::CT::detail {

struct RadonLine {
  double angle = 0.0;
  double offset = 0.0;
  int column = 0;
};

/// No result (with "Failed to get transformed bead image as float image") for a sinogram whose CPU copy is
/// not float; no result for a sinogram without columns or rows.
std::optional<RadonLine> getBestRadonLine(SharedImage& sinogram);

}  // namespace Tessarin::CT::detail
