#pragma once
// FISTA-type momentum between the subset steps of one iteration. With x_k the volume after subset step k
// (before extrapolation), step k >= 2 continues from x_k + ((t_(k-1) - 1) / t_k) (x_k - x_(k-1)), with
// t_1 = 1 and t_k = (1 + sqrt(1 + 4 t_(k-1)^2)) / 2 advanced from the second step on (coefficients 0,
// 0.281754, 0.434043, ...). The sequence restarts at every start event and after every iteration.
// Switched by the ordered-subsets solvers' "nesterov". Tests: tests/reconstruction/EventHandlersTest.
#include "reconstruction/EventHandler.h"

#include <memory>

namespace Tessarin::CT {

class NesterovStep : public EventHandler {
public:
  ~NesterovStep() override;
  bool ignoresGridAxes() const override { return true; }

protected:
  void startImpl(SharedImageSet&, Event, Progress*) override { reset(); }
  void postSubIterationImpl(SharedImageSet& x, Event e, Progress* progress, Selection const& subset) override;
  void postIterationImpl(SharedImageSet&, Event, Progress*) override { reset(); }

private:
  void reset();

  std::unique_ptr<SharedImageSet> m_prevIterate;
  std::unique_ptr<SharedImageSet> m_currIterate;
  double m_t = 1.0;
  bool m_firstSubIteration = true;
};

}  // namespace Tessarin::CT
