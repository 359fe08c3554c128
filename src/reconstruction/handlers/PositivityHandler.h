#pragma once
// Makes the result of a solve non-negative: at the end event every voxel of x below 0 becomes 0 (stored
// through the image's shift and scale); 0, positive values, +inf and NaN are kept. Switched by the solver's
// "forcePositivity"; runs after the fan crop and the cost logging. Tests: tests/reconstruction/EventHandlersTest.
#include "reconstruction/EventHandler.h"

namespace Tessarin::CT {

class PositivityHandler : public EventHandler {
public:
  bool ignoresGridAxes() const override { return true; }

protected:
  void endImpl(SharedImageSet& x, Event e, Progress* progress) override;
};

}  // namespace Tessarin::CT
