#pragma once
// Labels the connected components of every image of a set: a pixel is foreground when its first channel,
// in value units, is at least `threshold`; components are 4- or 8-connected (`connectivity`) within a
// slice, numbered 1..K per image (slice by slice), background 0.
// The output set holds one label image per input image with the input's size and pose. `sixteenBit`
// labels are uint16 and an image with more than 65535 components fails (status 1) rather than wrapping;
// otherwise labels are int32. Tests: tests/sdk/Lib/ImageProcessingStandInsTest.
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {

class SharedImageSet;

class ConnectedComponentsAlgorithm : public Algorithm {
public:
  explicit ConnectedComponentsAlgorithm(SharedImageSet* images);

  int connectivity = 8;
  double threshold = 0.5;
  bool sixteenBit = true;

  void compute() override;
  OwningDataList takeOutput() override;
  /// Components found in each image by the last compute.
  std::vector<int> const& componentCounts() const { return m_counts; }

private:
  SharedImageSet* m_images;
  std::unique_ptr<SharedImageSet> m_output;
  std::vector<int> m_counts;
};

}  // namespace Tessarin
