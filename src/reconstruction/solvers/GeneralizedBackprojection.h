#pragma once
// Direct subset-wise filtered and normalised backprojection for development problems. The selected
// projection frames are taken in windows of "subsetSize" consecutive indices; each window is filtered
// ("filter": the data itself, its per-frame Laplacian, the constant 1, or the forward projection of a
// ball of radius 2 voxels at the volume centre) and back-projected, adding into x. With "normalize" the
// sum is then divided by y / n, y = A^T 1 and n the number of selected frames:
//   x = n * sum_windows A^T filter(b_window) / A^T 1,   0 where A^T 1 is 0.
// Accepts only DummyDevelopmentProblem over a CBCTProjector and cone-beam projections. The projections'
// frame selection is back as it was on every path. Log category "CT.Solver.GeneralizedBackprojection".
// Tests: tests/reconstruction/IterativeSolversGlTest.
#include "reconstruction/Solver.h"

#include "Core/Parameter.h"
#include "Core/Signal.h"

namespace Tessarin::CT {

class GeneralizedBackprojection : public Solver, public SignalReceiver {
public:
  enum Filter : int { Identity = 0, Laplace = 1, Ones = 2, ForwardProjectCenterBall = 3 };

  explicit GeneralizedBackprojection(OptimizationProblem& problem);

  static bool isCompatible(OptimizationProblem const& problem);
  float defaultInitValue() const override { return 0.0f; }

  Parameter<int> subsetSize{"subsetSize", 100, this};
  Parameter<bool> normalize{"normalize", true, this};
  Parameter<Filter> filter{"filter", Identity, this};

protected:
  Status solveImpl(Progress* progress) override;
};

}  // namespace Tessarin::CT
