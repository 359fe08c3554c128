#pragma once
// The mean of the frames of a multi-frame volume set, as one new volume on the grid and pose of frame 0.
// Frames must all have frame 0's size and channel count. The computation runs on the CPU (OpenMP over
// slices); the name is the host's. Status 2 for no input or unlike frames. Output: a float set, modality of
// the input. Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {

class SharedImageSet;

class GlVolumeCompounding : public Algorithm {
public:
  explicit GlVolumeCompounding(SharedImageSet* volumes);

  /// One image set of at least one 3-D frame.
  static bool createCompatible(DataList const& data, Algorithm** out);
  void compute() override;
  OwningDataList takeOutput() override;

private:
  SharedImageSet* m_volumes;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
