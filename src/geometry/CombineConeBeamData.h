#pragma once
// Joins several cone-beam projection sets into one: for every input in order, its selected frames (every frame
// when nothing is selected) are shared into the output, whose legacy geometry stores, for output frame k, the
// source frame's projection P * M^-1 and model-view M (so that their product is the source frame's matrix) with
// "useMatrices" on. The output takes the first input's legacy parameters (with a zero iso transform and no
// per-frame lists), "folder", "globalScaling" and "i0". Inputs on the modern geometry contribute their
// per-frame geometry. An input that is not cone-beam data (or a frame without geometry) gives status 2 and no
// output. Tests: tests/geometry/CombineConeBeamDataTest.cpp.
#include <memory>
#include <vector>

#include "Lib/Algorithm.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class CombineConeBeamData : public Algorithm {
public:
  explicit CombineConeBeamData(std::vector<SharedImageSet*> inputs);
  ~CombineConeBeamData() override;

  void compute() override;
  OwningDataList takeOutput() override;

  /// Two or more X-ray sets (kind 1, then kind 3), nothing else in the selection, all cone-beam data.
  static bool createCompatible(DataList const& data, Algorithm** out);

private:
  std::vector<SharedImageSet*> m_inputs;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin::CT
