#pragma once
// Grey-value morphology of every image of a set, slice by slice and channel by channel: erosion (mode 0),
// dilation (1), opening (2: erosion then dilation) or closing (3: dilation then erosion) with a
// structuring element of radius `opSize` pixels, a (2 opSize + 1)-pixel square (distance mode 0) or the
// disc of pixels within that Euclidean distance (distance mode 1). Pixels beyond the border do not take
// part. In place, the images of the set are replaced; otherwise the results are a new set handed out by
// takeOutput. Status 2 for an empty set, a negative size or an unknown mode.
// Tests: tests/sdk/Lib/ImageProcessingStandInsTest.
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {

class SharedImageSet;

class MorphologicalOperationsAlgorithm : public Algorithm {
public:
  enum OpMode : int { Erosion = 0, Dilation = 1, Opening = 2, Closing = 3 };
  enum DistanceMode : int { Square = 0, Disc = 1 };

  explicit MorphologicalOperationsAlgorithm(SharedImageSet& images);

  void setOpSize(int size) { m_size = size; }
  void setOpMode(int mode) { m_mode = mode; }
  void setDistance(int mode) { m_distance = mode; }
  void setInPlace(bool inPlace) { m_inPlace = inPlace; }

  void compute() override;
  OwningDataList takeOutput() override;

private:
  SharedImageSet& m_images;
  int m_size = 1;
  int m_mode = Opening;
  int m_distance = Disc;
  bool m_inPlace = false;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
