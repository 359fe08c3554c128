#pragma once
// Loop structure of iterative solvers. IterativeSolver runs a step "maxIterations" times with the pre- and
// post-iteration events, progress and cancellation (status 3). IterativeOSSolver splits the projections
// (the data term's b) into ordered subsets once per run and runs a subset step per subset with the
// sub-iteration events. "subsetSize" -1 means one subset of all images; 0 is rejected (status 2).
// Read from a configuration, "maxIterations" below 1 and "subsetSize" other than -1 or 1 to the number of
// projections are refused there (the key is marked refused) and solve ends with status 2.
// The projections' frame selection is put back when a run ends. Tests: tests/reconstruction/SolverTest,
// TurnedSolveTest (the turned grid).
#include "reconstruction/Solver.h"

#include <functional>

namespace Tessarin::CT {

class IterativeSolver : public Solver {
public:
  explicit IterativeSolver(OptimizationProblem& problem);

  /// A configured "maxIterations" below 1 is refused (it would hand back the start volume as the result).
  void configure(Properties const* p) override;

  virtual Status runIterations(std::function<Status(int)> step, Progress* progress);

  Parameter<int> maxIterations{"maxIterations", 5};

  /// Test and comparison hook: false solves in the caller's grid whatever axis the scan turns about (see
  /// detail::TurnedSolve).
  void setTurnedGrid(bool turned) { m_turnedGrid = turned; }
  bool turnedGrid() const { return m_turnedGrid; }
  /// The caller's grid axis the last solve ran turned about (0 x, 1 y), -1 when it ran in the caller's grid.
  int turnedAxis() const { return m_turnedAxis; }

protected:
  /// The data term's b, or the current solution when there is none.
  SharedImageSet const* projections() const;

private:
  friend class Solver;
  bool m_turnedGrid = true;
  int m_turnedAxis = -1;
};

class IterativeOSSolver : public IterativeSolver {
public:
  explicit IterativeOSSolver(OptimizationProblem& problem);

  /// A configured "subsetSize" outside 1 to the number of projections, other than -1 (all in one subset),
  /// is refused.
  void configure(Properties const* p) override;

  using IterativeSolver::runIterations;
  Status runIterations(std::function<Status(Selection const&)> step, Progress* progress);

  /// One selection per subset, in run order, over the selected frames of `projections`. Empty when
  /// "subsetSize" is 0 (logged).
  std::vector<Selection> createSubSetSelection(SharedImageSet const* projections) const;

  Parameter<int> subsetSize{"subsetSize", 10};
  Parameter<bool> nesterov{"nesterov", false};
};

}  // namespace Tessarin::CT
