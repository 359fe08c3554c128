#pragma once
// Zeroes, at the end of a solve, the voxels of x outside the field of view of the projections' cone-beam
// geometry: x <- x * CropFan(b, world placement of x, "cropFanMode", "cropRadius") (weights/GeometricLeaves.h),
// the same mask on the CPU and on the GPU. Projections without exactly-typed ConeBeamMetadata are logged
// and leave x unchanged, as does a mode outside 0..3. Switched by the solver's "cropFan"; the second
// handler of every solver. Tests: tests/reconstruction/EventHandlersTest, EventHandlersGlTest.
#include "reconstruction/CBCTPostProcessing.h"
#include "reconstruction/EventHandler.h"

#include "Core/Parameter.h"

namespace Tessarin::CT {

class Solver;

class CropFanEventHandler : public EventHandler {
public:
  explicit CropFanEventHandler(Solver const& solver);
  bool ignoresGridAxes() const override { return true; }

  Parameter<double> cropRadius{"cropRadius", 0.9};
  Parameter<CBCTPostProcessing::CropFanMode> cropFanMode{"cropFanMode", CBCTPostProcessing::BOTH};

protected:
  void endImpl(SharedImageSet& x, Event e, Progress* progress) override;

private:
  Solver const& m_solver;
};

}  // namespace Tessarin::CT
