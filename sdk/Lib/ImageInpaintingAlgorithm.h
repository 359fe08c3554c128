#pragma once
// Fills the masked-out pixels of one image in place from the pixels around them: the unknown pixels next to
// known ones take the mean of their known 8-neighbours, then count as known, layer after layer, until every
// pixel reachable from the known region is filled (slice by slice, every channel). The mask is the given
// image (nonzero: keep) or, without one, the image's own mask; pixels it keeps are never changed.
// Work grows with the number of pixels (each is visited once per layer it borders).
// Status 2 for an image without pixels, no mask, a mask of another size, or nothing to fill from.
// Tests: tests/sdk/Lib/ImageInpaintingAlgorithmTest.cpp.
#include "Lib/Algorithm.h"

namespace Tessarin {

class SharedImage;

class ImageInpaintingAlgorithm : public Algorithm {
public:
  explicit ImageInpaintingAlgorithm(SharedImage& image, SharedImage const* mask = nullptr);

  void compute() override;

private:
  SharedImage& m_image;
  SharedImage const* m_mask;
};

}  // namespace Tessarin
