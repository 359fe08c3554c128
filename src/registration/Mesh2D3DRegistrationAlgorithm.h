#pragma once
// X-ray 2D-3D registration of a surface mesh: the mesh becomes a synthetic CT (SyntheticCTFromMeshAlgorithm,
// computed once at creation) that the embedded driver registers to the shots. `takeOutput` hands the
// synthetic CT out once, first, then the driver's outputs; `compute` reports the driver's status.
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
  /// Throws std::runtime_error when the synthetic CT cannot be made.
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
  std::unique_ptr<SharedImageSet> m_syntheticCT;

public:
  SyntheticCTFromMeshAlgorithm m_syntheticCTAlgorithm;
  XRay2D3DRegistrationAlgorithm m_registration;
};

}  // namespace Tessarin::CT
