/*
 * Delivers one solver event to the hook for its type and returns the status that hook left through
 * fail(). In the target variant the hook compares the event with `target` and runs computeEvent on
 * a match. Start and End match on type alone, the other hooks also on their indices.
 */
#include "reconstruction/EventHandler.h"

namespace Tessarin::CT {

Status EventHandler::compute(SharedImageSet& volume, Event e, Progress* progress, Selection const& selection) {
  // Cleared before the early return, so a disabled handler does not report an earlier event's
  // failure again.
  m_failure = Success;
  // The unsigned cast makes a negative type huge, so one comparison rejects -1 as well as 6.
  if (!enabled || static_cast<unsigned>(e.type) > static_cast<unsigned>(End)) return Success;
  switch (e.type) {
    case Start: startImpl(volume, e, progress); break;
    case PreIteration: preIterationImpl(volume, e, progress); break;
    case PreSubIteration: preSubIterationImpl(volume, e, progress, selection); break;
    case PostSubIteration: postSubIterationImpl(volume, e, progress, selection); break;
    case PostIteration: postIterationImpl(volume, e, progress); break;
    case End: endImpl(volume, e, progress); break;
  }
  return m_failure;
}

void EventHandlerWithTarget::startImpl(SharedImageSet& v, Event, Progress* p) {
  if (target.type == Start) computeEvent(v, p);
}
void EventHandlerWithTarget::preIterationImpl(SharedImageSet& v, Event e, Progress* p) {
  if (target.type == PreIteration && target.iteration == e.iteration) computeEvent(v, p);
}
void EventHandlerWithTarget::preSubIterationImpl(SharedImageSet& v, Event e, Progress* p, Selection const&) {
  // A target at iteration 2, subset 0 passes over subset 1 of iteration 2.
  if (target.type == PreSubIteration && target.iteration == e.iteration && target.subIteration == e.subIteration)
    computeEvent(v, p);
}
void EventHandlerWithTarget::postSubIterationImpl(SharedImageSet& v, Event e, Progress* p, Selection const&) {
  if (target.type == PostSubIteration && target.iteration == e.iteration && target.subIteration == e.subIteration)
    computeEvent(v, p);
}
void EventHandlerWithTarget::postIterationImpl(SharedImageSet& v, Event e, Progress* p) {
  if (target.type == PostIteration && target.iteration == e.iteration) computeEvent(v, p);
}
void EventHandlerWithTarget::endImpl(SharedImageSet& v, Event, Progress* p) {
  if (target.type == End) computeEvent(v, p);
}

}  // namespace Tessarin::CT
