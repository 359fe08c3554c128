#pragma once
// X-ray 2D-3D registration of a surface mesh: the mesh becomes a synthetic CT (SyntheticCTFromMeshAlgorithm)
// that the embedded driver registers to the shots. The synthetic CT is an empty set at creation, filled once
// by the driver's `prepare` (the first compute or the panel's opening), before the levels are built.
// `takeOutput` hands the synthetic CT out once it is made, first, then the driver's outputs; `compute`
// reports the driver's status (a synthetic CT that cannot be made fails it).
// Tests: tests/registration/Mesh2D3DRegistrationTest.cpp.
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "simulation/SyntheticCTFromMeshAlgorithm.h"

#include <memory>

namespace Tessarin {
class Mesh;
}

namespace Tessarin::CT {

class Mesh2D3DRegistrationAlgorithm : public Algorithm, public InPlaceWriter {
public:
  Mesh2D3DRegistrationAlgorithm(SharedImageSet& shots, Mesh& mesh);
  ~Mesh2D3DRegistrationAlgorithm() override;

  /// Exactly a mesh and one X-ray set.
  static bool createCompatible(DataList const& data, Algorithm** out);
  void compute() override;
  OwningDataList takeOutput() override;
  /// What its registration writes.
  InPlaceWrites writtenInPlace() const override { return m_registration.writtenInPlace(); }
  bool survivesDataDeletion(Data const* data) const override;

private:
  bool makeSyntheticCT();

  std::unique_ptr<SharedImageSet> m_syntheticCT;

public:
  SyntheticCTFromMeshAlgorithm m_syntheticCTAlgorithm;
  XRay2D3DRegistrationAlgorithm m_registration;
};

}  // namespace Tessarin::CT
