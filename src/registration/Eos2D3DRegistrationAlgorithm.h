#pragma once
// X-ray 2D-3D registration of a CT volume to a biplanar pair: the pair is turned into a cone-beam shot set
// with ConvertToConeBeamData (as it is when it already carries a fan-beam geometry, else a clone converted
// with "loadAsEOS"; a fan-beam pair also passes on its intensity model, so photon-count frames get photon-count
// DRRs), and the converted set, owned by the driver, is registered as any shot set. Without a fan-beam geometry
// the converted frames share the pair's pixels at creation and get a copy of their own at the driver's
// `prepare` (a fan-beam pair's conversion copies and preprocesses them at creation). The pair's
// selection is mirrored onto the converted set. A pair that converts to nothing refuses creation (throws).
// Tests: tests/registration/Mesh2D3DRegistrationTest.cpp.
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT {

class Eos2D3DRegistrationAlgorithm : public XRay2D3DRegistrationAlgorithm {
public:
  Eos2D3DRegistrationAlgorithm(SharedImageSet const& pair, SharedImageSet& volume);
  ~Eos2D3DRegistrationAlgorithm() override;

  /// A CT volume (set) and an image set of exactly two images.
  static bool createCompatible(DataList const& data, Algorithm** out);
  /// The cone-beam shot set of the pair; null (logged) when the conversion gives none.
  static std::unique_ptr<SharedImageSet> convert(SharedImageSet const& pair);
};

}  // namespace Tessarin::CT
