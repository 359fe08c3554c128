#pragma once
// Bakes deformations into images: every frame with a deformation is resampled at world position +
// displacement (bilinear, or nearest; clamped to the edge), onto its own grid and pose, so a feature
// observed at p + d(p) moves to p. The deformation of frame i is taken from the second set's frame i when
// one is given, else from the frame itself; frames without one are copied. The output (takeOutput) is one
// new set with the frames in order, none carrying a deformation; the inputs are not changed. Status 2 for an
// empty set or a second set of another frame count. Tests: tests/sdk/Lib/DeformationTest.
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {

class Deformation;
class MemImage;
class SharedImage;
class SharedImageSet;

class BakeDeformationAlgorithm : public Algorithm {
public:
  explicit BakeDeformationAlgorithm(SharedImageSet& images, SharedImageSet* deformations = nullptr);

  bool nearest = false;

  void compute() override;
  OwningDataList takeOutput() override;

  /// One frame resampled through a deformation (null deformation: a copy).
  static std::unique_ptr<MemImage> bake(SharedImage const& image, Deformation const* deformation, bool nearest);

private:
  SharedImageSet& m_images;
  SharedImageSet* m_deformations;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
