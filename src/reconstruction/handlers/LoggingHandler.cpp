/*
 * Appends the current cost to a history at each of the four solve events it handles, all through
 * log().
 */
#include "reconstruction/handlers/LoggingHandler.h"

#include "reconstruction/ScopedSelection.h"

namespace Tessarin::CT {

LoggingHandler::LoggingHandler(OptimizationProblem& problem) : m_problem(problem) {
  registerParameter(&p_enableLogging);
  p_enableLogging.setAttribute("tooltip", "record the cost after every step (costs one more projection each)");
  m_costHistory.reserve(300);
}

void LoggingHandler::log(SharedImageSet&, Event, Progress*) {
  if (!p_enableLogging.value()) return;
  Functional const* data = m_problem.dataTermPtr();
  SharedImageSet const* b = data && data->residual() ? data->residual()->b() : nullptr;
  // The guard must live until the function ends, so that eval() and the signal's receivers both
  // run under it.
  auto guard = detail::scopedSelection(b, Selection(), false, true);
  m_costHistory.push_back(static_cast<double>(m_problem.eval()));
  m_costAdded.emitSignal();
}

}  // namespace Tessarin::CT
