#pragma once
// Metal artefact reduction in the projections. The embedded reconstruction (FDK by default) reconstructs the
// projections; voxels above "metalThreshold" (of the given CT volume, else of the reconstruction) are metal.
// Per frame: the metal indicator is forward-projected with the data term's operator, its positive pixels
// form the frame mask, which is closed and dilated ("morphologicalOpSize"); the masked pixels are filled on
// the GPU from the nearest unmasked pixels of their row and column (ProjectionMARInpainting.frag, into a
// scratch texture that is then copied back), the mask is dilated by 10, remapped to 4 outside and 1 inside,
// and the frame is smoothed by a Gaussian of "gaussianKernelSize" weighted by that mask. Each frame keeps the
// mask it had. The reconstruction's copy gets an explicit mask, 0 at metal and 1 elsewhere.
//
// Outputs (takeOutput, in this order): the reconstruction copy, the corrected projections (not with
// "inPlace"), and with "outputProjectionMasks" the thresholded forward projections (0/1 float frames).
// "metalThreshold" 0.0 means not set (status 1 and the error "The threshold is not manually specified").
// Status: 0; 1 no threshold, no reconstruction (empty projections), a problem without a data term, a failed
// reconstruction, projection or GPU pass; 3 cancelled. A failed or cancelled run hands out nothing.
// Registered as "MetalArtifactReduction" ("CT;Metal Artifact Reduction").
// Tests: tests/corrections/MetalArtifactReductionTest.cpp.
#include "reconstruction/AlgorithmReconstructionDecorator.h"

#include "Core/Parameter.h"
#include "Lib/Algorithm.h"

#include <memory>

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class MetalArtifactReduction : public AlgorithmReconstructionDecorator<Algorithm> {
public:
  /// `volume` (may be null) is the CT volume the threshold applies to; both are borrowed.
  MetalArtifactReduction(SharedImageSet& projections, SharedImageSet* volume);
  ~MetalArtifactReduction() override;

  /// One or two items: cone-beam projections (X-ray image set) and optionally a CT volume.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  OwningDataList takeOutput() override;

  Parameter<bool> p_inPlace{"inPlace", false, this};
  Parameter<double> p_metalThreshold{"metalThreshold", 0.0, this};
  Parameter<int> p_gaussianKernelSize{"gaussianKernelSize", 15, this};
  Parameter<int> p_morphologicalOpSize{"morphologicalOpSize", 3, this};
  Parameter<bool> p_outputProjectionMasks{"outputProjectionMasks", false, this};

private:
  int run();
  void clearOutputs();

  SharedImageSet* m_volume;
  std::unique_ptr<SharedImageSet> m_reconstruction;
  std::unique_ptr<SharedImageSet> m_corrected;
  std::unique_ptr<SharedImageSet> m_masks;
};

}  // namespace Tessarin::CT
