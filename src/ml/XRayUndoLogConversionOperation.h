#pragma once
// "XRayUndoLogConversion": turns log-converted float X-rays (line integrals) back into intensity-like
// images, in place: with min and max over every pixel and channel of every image of the set (whatever its
// selection; NaN ignored), each selected image becomes exp(-(x - min) / (max - min)), so min maps to 1 and
// max to e^-1. Every image of the set must be 32-bit float, else "[ML.XRayUndoLogConversionOperation] Input
// image must be of type float for XRayUndoLogConversionOperation" is thrown and nothing changes.
// "undo_log_conversion" false leaves the set unchanged; so does a constant set (max = min) and, with a
// warning, a set without a finite range (only NaN or infinite values). Policy 0.
// Tests: tests/ml/AppearanceOperationsTest.
#include "ml/AdvancedParameter.h"

#include "ML/Operation.h"

namespace Tessarin::CT {

class XRayUndoLogConversionOperation : public ML::Operation {
public:
  XRayUndoLogConversionOperation();
  ~XRayUndoLogConversionOperation() override;

  ML::AdvancedParameter<bool> p_undo{"undo_log_conversion", true, this, ML::ParamRequired::No};

  /// Checks every image of every element it will convert before converting any, so a refused item is left
  /// unchanged as a whole.
  void process(ML::DataItem& item) override;
  using ML::Operation::process;

protected:
  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) const override;
};

}  // namespace Tessarin::CT
