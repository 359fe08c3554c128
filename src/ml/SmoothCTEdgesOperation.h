#pragma once
// "SmoothCTEdges": fades the borders of every selected CT image of a set towards air, in place:
//   out = (in - airValue) * w,  w = clamp((0.5 - max_a |t_a - 0.5|) / 0.05, 0, 1)
// with t the texture coordinates ((i + 0.5) / n per axis), so w rises from 0 at the outer faces to 1 at
// 5 % of the extent from the nearest face; an axis of fewer than 10 voxels is not faded, and a single slice
// fades only x and y. The air value ("airValue", integer, default -1024) is NOT added back: the output holds
// air at 0 and the interior shifted by -airValue (+1024 with the default), which is what the downstream
// pipelines expect. Integer images saturate (an 8-bit image cannot hold the shift). A set whose current
// image's minimum lies more than 500 above the air value (no air: not a CT in Hounsfield units) is faded with
// a warning.
// Policy 0.
// Tests: tests/ml/AppearanceOperationsTest.
#include "ml/AdvancedParameter.h"

#include "ML/Operation.h"

namespace Tessarin::CT {

class SmoothCTEdgesOperation : public ML::Operation {
public:
  SmoothCTEdgesOperation();
  ~SmoothCTEdgesOperation() override;

  ML::AdvancedParameter<int> p_airValue{"airValue", -1024, this, ML::ParamRequired::No};

protected:
  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) const override;
};

}  // namespace Tessarin::CT
