#pragma once
// Copies the geometry of one cone-beam set onto another: legacy onto legacy copies the legacy geometry; modern
// onto modern (same frame count) copies the metadata, every frame's source and detector components the source
// has, and the detector properties. Mixed geometries or different frame counts (modern) are refused with a
// warning in "CT.CopyConeBeamGeometryAlgorithm", status 2, and change nothing.
// Tests: tests/geometry/CombineConeBeamDataTest.cpp.
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class CopyConeBeamGeometryAlgorithm : public Algorithm, public InPlaceWriter {
public:
  CopyConeBeamGeometryAlgorithm(SharedImageSet& source, SharedImageSet& target);

  void compute() override;
  /// The target's geometry.
  InPlaceWrites writtenInPlace() const override { return {{}, {&m_target}}; }

  /// Exactly two X-ray image sets, both cone-beam data with the same frame count: the first is the source.
  static bool createCompatible(DataList const& data, Algorithm** out);

private:
  SharedImageSet& m_source;
  SharedImageSet& m_target;
};

}  // namespace Tessarin::CT
