#pragma once
// Records the problem's cost F(x) at the start, after every subset step, after every iteration and at the
// end of a solve while "enable logging" is on: the float value, widened to double, is appended to
// m_costHistory and m_costAdded is emitted. While the value is evaluated and the receivers run, the
// projections carry an empty selection (the whole set); their selection is put back afterwards. The history
// grows across solves. Tests: tests/reconstruction/EventHandlersTest.
#include "reconstruction/EventHandler.h"
#include "reconstruction/OptimizationProblem.h"

#include "Core/Parameter.h"

#include <vector>

namespace Tessarin::CT {

class LoggingHandler : public EventHandler {
public:
  explicit LoggingHandler(OptimizationProblem& problem);
  bool ignoresGridAxes() const override { return true; }

  Parameter<bool> p_enableLogging{"enable logging", false};
  SignalImpl<false> m_costAdded;
  std::vector<double> m_costHistory;

protected:
  void startImpl(SharedImageSet& x, Event e, Progress* p) override { log(x, e, p); }
  void postSubIterationImpl(SharedImageSet& x, Event e, Progress* p, Selection const&) override { log(x, e, p); }
  void postIterationImpl(SharedImageSet& x, Event e, Progress* p) override { log(x, e, p); }
  void endImpl(SharedImageSet& x, Event e, Progress* p) override { log(x, e, p); }

private:
  void log(SharedImageSet& x, Event e, Progress* progress);

  OptimizationProblem& m_problem;
};

}  // namespace Tessarin::CT
