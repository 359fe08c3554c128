#pragma once
// The TV steps of ASD-POCS in an ordered-subsets solve of a problem whose only regularisation entry is an
// IsotropicTV: the constructor switches that entry off in the solver's problem (the subset steps then
// enforce data consistency alone) and enables itself; after every iteration it takes
// "numAdsPocsIterations" normalised steepest-descent steps on the TV term,
//   x <- x - (w * s / ||g||) g,   g = grad TV(x), w the entry's weight, s = ||x|| at the first
// post-iteration event of the solve, so each step moves x by w * s. A step with g = 0 (no differences
// left) is skipped. The gradient buffer is remade when the volume's layout changes.
// Tests: tests/reconstruction/EventHandlersTest, IterativeRegularisationTest.
#include "reconstruction/EventHandler.h"
#include "reconstruction/OptimizationProblem.h"

#include "Core/Parameter.h"

namespace Tessarin::CT {

class AsdPocs : public EventHandler {
public:
  explicit AsdPocs(OptimizationProblem& problem);
  ~AsdPocs() override;

  Parameter<int> numAdsPocsIterations{"numAdsPocsIterations", 20};

  float stepScale() const { return m_stepScale; }
  SharedImageSet const* gradientBuffer() const { return m_gradient.get(); }

protected:
  void startImpl(SharedImageSet&, Event, Progress*) override { m_normPending = true; }
  void postIterationImpl(SharedImageSet& x, Event e, Progress* progress) override;

private:
  OptimizationProblem::RegTerm* m_tvTerm = nullptr;
  float m_stepScale = 0.0f;
  std::unique_ptr<SharedImageSet> m_gradient;
  bool m_normPending = true;
};

}  // namespace Tessarin::CT
