#pragma once
// Steps that run at fixed points of a solve (initial volume, fan cropping, logging, positivity, momentum,
// ...). compute() routes one event to its hook; a disabled handler, and an event type outside 0..5, reach
// no hook. A hook that fails reports it through fail(); compute returns it and the solver stops with it.
// EventHandlerWithTarget runs computeEvent at one target event.
// Tests: tests/reconstruction/SolverTest.
#include "Core/Configurable.h"
#include "Core/Signal.h"
#include "Lib/Progress.h"
#include "Lib/Selection.h"
#include "Lib/SharedImageSet.h"
#include "reconstruction/Status.h"

namespace Tessarin::CT {

class EventHandler : public Configurable, public SignalReceiver {
public:
  enum EventType : int {
    Start = 0,
    PreIteration = 1,
    PreSubIteration = 2,
    PostSubIteration = 3,
    PostIteration = 4,
    End = 5,
  };
  struct Event {
    int type = Start;
    int iteration = -1;     ///< from 0; -1 outside the iteration loop
    int subIteration = -1;  ///< subset index within the iteration; -1 without subsets
    bool operator==(Event const&) const = default;
  };

  ~EventHandler() override = default;

  /// Success unless the hook failed (it reports through fail()): a solver ends its solve with that status.
  Status compute(SharedImageSet& volume, Event e, Progress* progress, Selection const& selection);

  bool enabled = true;

  /// Whether the handler does the same to the volume whichever way its grid's axes are turned (voxel by voxel, on
  /// the projections alone, or not at all): an iterative solve then may run in a turned grid (detail::TurnedSolve),
  /// where the handler sees that grid. False unless a handler says so.
  virtual bool ignoresGridAxes() const { return false; }

protected:
  /// A hook's failure, kept until the next event reaches this handler.
  void fail(Status s) { m_failure = s; }

  virtual void startImpl(SharedImageSet&, Event, Progress*) {}
  virtual void preIterationImpl(SharedImageSet&, Event, Progress*) {}
  virtual void preSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) {}
  virtual void postSubIterationImpl(SharedImageSet&, Event, Progress*, Selection const&) {}
  virtual void postIterationImpl(SharedImageSet&, Event, Progress*) {}
  virtual void endImpl(SharedImageSet&, Event, Progress*) {}

private:
  Status m_failure = Success;
};

class EventHandlerWithTarget : public EventHandler {
public:
  Event target;

protected:
  virtual void computeEvent(SharedImageSet& volume, Progress* progress) = 0;

  void startImpl(SharedImageSet& v, Event, Progress* p) override;
  void preIterationImpl(SharedImageSet& v, Event e, Progress* p) override;
  void preSubIterationImpl(SharedImageSet& v, Event e, Progress* p, Selection const&) override;
  void postSubIterationImpl(SharedImageSet& v, Event e, Progress* p, Selection const&) override;
  void postIterationImpl(SharedImageSet& v, Event e, Progress* p) override;
  void endImpl(SharedImageSet& v, Event, Progress* p) override;
};

}  // namespace Tessarin::CT
