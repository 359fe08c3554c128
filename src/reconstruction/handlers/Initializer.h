#pragma once
// Gives the volume its starting value at the start of every solve: with "initialization" Default (0) each
// selected image of x is filled with the solver's defaultInitValue(), inside the image's mask only where it
// has one (every channel of a pixel together); None (1, or any other value) leaves x as it is. The first
// handler of every solver. Tests: tests/reconstruction/EventHandlersTest.
#include "reconstruction/EventHandler.h"

#include "Core/Parameter.h"

namespace Tessarin::CT {

class Solver;

class Initializer : public EventHandler {
public:
  enum Initialization : int { Default = 0, None = 1 };

  explicit Initializer(Solver const& solver);
  bool ignoresGridAxes() const override { return true; }

  Parameter<Initialization> p_initialization{"initialization", Default};

protected:
  void startImpl(SharedImageSet& x, Event e, Progress* progress) override;

private:
  Solver const& m_solver;
};

}  // namespace Tessarin::CT
