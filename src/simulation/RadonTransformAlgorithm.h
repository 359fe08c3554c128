#pragma once
// Sinograms of single-channel 2-D images through the 2-D Radon transform (Lib/Radon2D.h gives the layout:
// a column per angle, a row per pixel of offset, 32-bit float). Angles in degrees: "minimumAngle" (0),
// "maximumAngle" (180), "stepAngle" (1, above 0; a step of 0 would never end and is refused).
// Status: the transform's (0, or 2 for unusable input or angles); a failed run leaves no output.
// Registered as "RadonTransform" ("CT;Radon Transform"). Tests: tests/simulation/RadonTransformAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/Radon2D.h"

#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class RadonTransformAlgorithm : public Algorithm {
public:
  explicit RadonTransformAlgorithm(SharedImageSet& images);
  ~RadonTransformAlgorithm() override;

  /// Exactly one item: 2-D images (kind 1, else 3) of one channel.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  OwningDataList takeOutput() override;

  Parameter<double> p_minimumAngle{"minimumAngle", 0.0, this};
  Parameter<double> p_maximumAngle{"maximumAngle", 180.0, this};
  Parameter<double> p_stepAngle{"stepAngle", 1.0, this};

private:
  SharedImageSet& m_input;
  std::unique_ptr<SharedImageSet> m_output;
  Radon2D m_transform;
};

}  // namespace Tessarin::CT
