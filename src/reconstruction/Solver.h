#pragma once
// Root of every reconstruction solver: a borrowing view of the problem (same solution, terms and factors;
// own enabled flags), the shared parameters "cropFan" and "forcePositivity", and an ordered list of owned
// event handlers. solve() fires start on every handler, runs solveImpl, then fires end whatever the status; an
// iterative solver's solve of a scan about the grid's x or y runs, where that is sound, in the grid turned so that
// the axis is its z (detail::TurnedSolve, reconstruction/TurnedGrid.h), its result handed back in the caller's grid.
// Configuration: the solver's parameters, then one flat "EventHandlers" block with the parameters of every
// enabled handler. The constructor installs the default handlers in this order: Initializer,
// CropFanEventHandler (follows "cropFan"), LoggingHandler, PositivityHandler (follows "forcePositivity"),
// MemoryManager; the ordered-subsets solvers append NesterovStep and AsdPocs.
// Tests: tests/reconstruction/SolverTest.
#include "reconstruction/EventHandler.h"
#include "reconstruction/OptimizationProblem.h"

#include "Core/Parameter.h"

#include <string>
#include <vector>

namespace Tessarin::CT {

class Solver : public Configurable {
public:
  explicit Solver(OptimizationProblem& problem);
  ~Solver() override = 0;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  Status solve(Progress* progress);

  virtual float defaultInitValue() const = 0;
  /// True for a solver that reads every projection once and uploads it itself: the memory manager then makes
  /// no GPU copy of the whole set before it starts (with a software renderer that copy is a second one in memory).
  virtual bool readsProjectionsOnce() const { return false; }
  /// The caller reads the problem's projections no more after the next solve (a pipeline step whose input no
  /// later step names): a solver may then overwrite their pixels instead of allocating frames of its own.
  void setProjectionsExpendable(bool expendable) { m_projectionsExpendable = expendable; }
  bool projectionsExpendable() const { return m_projectionsExpendable; }

  OptimizationProblem& problem() { return m_problem; }
  OptimizationProblem const& problem() const { return m_problem; }
  std::vector<std::unique_ptr<EventHandler>>& handlers() { return m_handlers; }
  /// The first handler of type H (or derived), or null.
  template <typename H>
  H* handler() const {
    for (auto const& h : m_handlers)
      if (auto* p = dynamic_cast<H*>(h.get())) return p;
    return nullptr;
  }

  /// Fires e on every non-null handler in list order, with the view's current solution.
  /// Every handler sees the event; the first failure a handler reports is returned.
  Status fireEvent(EventHandler::Event e, Progress* progress, Selection const& selection = Selection());

  /// Keeps handler.enabled equal to the parameter's value; the connection ends with the handler.
  static void followParameter(Parameter<bool>& parameter, EventHandler& handler);

  Parameter<bool> cropFan{"cropFan", false};
  Parameter<bool> forcePositivity{"forcePositivity", false};

protected:
  virtual Status solveImpl(Progress* progress) = 0;

  /// After a configure read `parameter` from p: a value that is not `valid` is logged naming the key, marked
  /// refused in p (a host then refuses the whole configuration) and replaced by `before`; solve then ends with
  /// status 2 until the parameter holds another value or a later configuration gives a valid one.
  void refuseInvalid(Properties const& p, Parameter<int>& parameter, int before, bool valid,
                     std::string const& expected);

  OptimizationProblem m_problem;
  std::vector<std::unique_ptr<EventHandler>> m_handlers;
  /// Whether the borrowed problem is a DummyDevelopmentProblem (the view m_problem does not keep the type).
  bool m_developmentProblem = false;

private:
  struct Refusal {
    Parameter<int>* parameter;
    int kept;  ///< the value put back; another value ends the refusal
    std::string message;
  };
  std::vector<Refusal> m_refusals;
  bool m_projectionsExpendable = false;
};

}  // namespace Tessarin::CT
