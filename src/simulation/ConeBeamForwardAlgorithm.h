#pragma once
// Cone-beam projections of a volume through a projection operator, by default the GPU projector that
// reconstruction uses as its system matrix (so simulated data and reconstruction share one model).
//
// Inputs (both borrowed): a cone-beam projection set, which gives the geometry and the frame shapes, and a
// volume set. "createNew" (default true) projects into a new set shaped like the given projections, handed
// over by takeOutput; false overwrites the given projections. "createBall" (default false) projects a test
// ball instead of the volume's contents: 1 within 4 voxels of the first image's centre (W/2, H/2, D/2), 0
// elsewhere. The ball is written into a copy; the given volume is never changed.
// "Projector" holds the operator and its configuration; no configuration replaces the operator itself.
//
// Status: the operator's result (wrong input 2, cancelled 3, any other failure 1); 2 for an empty volume set
// or a missing operator. A failed run hands over nothing.
// Must run where the OpenGL context is current. Tests: tests/simulation/ConeBeamForwardAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/LinearOperator.h"

#include <memory>

namespace Tessarin::CT {

class ConeBeamForwardAlgorithm : public Algorithm {
public:
  ConeBeamForwardAlgorithm(SharedImageSet& projections, SharedImageSet& volume);
  ~ConeBeamForwardAlgorithm() override;

  /// Two items: a volume (kind 2, else 4) and 2-D images (kind 3, else 1) carrying exactly ConeBeamMetadata.
  /// Stores a new algorithm in *out when out is not null.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void compute() override;
  /// The new projection set of the last successful run with "createNew", once.
  OwningDataList takeOutput() override;

  Parameter<bool> p_createNew{"createNew", true, this};
  Parameter<bool> p_createBall{"createBall", false, this};
  SubProperty<std::unique_ptr<LinearOperator>> p_projector{"Projector", this};

private:
  std::unique_ptr<SharedImageSet> m_newProjections;
  SharedImageSet& m_projections;
  SharedImageSet& m_volume;
};

}  // namespace Tessarin::CT
