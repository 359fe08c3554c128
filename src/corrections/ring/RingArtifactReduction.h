#pragma once
// Ring artefact reduction of a volume, slice by slice: each slice is resampled onto a polar grid on the GPU
// (angle along x, radius along y from the slice centre), where rings are stripes along the angle. A radial
// median pass splits off fine radial structure below "diffThreshold" (value units), an angular pass averages
// it along the angle with outlier rejection into the ring image (ring/RingKernels.h); after
// "numIterations" such passes the ring image is resampled back and subtracted from the slice.
//
// Polar grid from the volume: rho = half the slice diagonal (mm), s = the smaller in-plane spacing,
// nRadii = round(rho / s), nAngles = round(pi rho / s), spacing (360 / nAngles deg, s, 1); "meanFilterSize"
// starts at nAngles (any value of at least nAngles means the whole circle).
// "inPlace" (default on) corrects the input, else a clone that takeOutput hands over.
// Status: 0; 2 a negative radius or window; 3 cancelled (a clone is dropped; in place, the slices done
// before the cancel stay corrected); 1 GPU or pixel-type failures. Integer volumes saturate.
// Registered as "RingArtifactReduction" ("CT;Ring Artifact Reduction").
// Tests: tests/corrections/RingArtifactReductionTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/ImageDescriptor.h"

#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class RingArtifactReduction : public Algorithm {
public:
  explicit RingArtifactReduction(SharedImageSet& input);
  ~RingArtifactReduction() override;

  /// Exactly one item, an image set of any kind and modality.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  OwningDataList takeOutput() override;

  /// The polar grid of the input (float, nAngles x nRadii, one slice, one channel).
  ImageDescriptor const& polarGrid() const { return m_grid; }

  Parameter<bool> p_inPlace{"inPlace", true, this};
  Parameter<int> p_medianFilterRadius{"medianFilterRadius", 15, this};
  Parameter<int> p_meanFilterSize{"meanFilterSize", 5000, this};
  Parameter<int> p_numIterations{"numIterations", 1, this};
  Parameter<float> p_diffThreshold{"diffThreshold", 100.f, this};

private:
  SharedImageSet& m_input;
  ImageDescriptor m_grid;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin::CT
