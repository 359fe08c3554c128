/*
 * Reconstructs by multiplicative updates: each step projects x, divides the measured frames by the
 * result, back-projects that ratio and scales x by it over the sensitivity S. S is computed once,
 * before the iterations, and reused by every subset. runIterations calls the step, whose two
 * operator calls share the container R and the factor c.
 */
#include "reconstruction/solvers/MLEM.h"

#include "reconstruction/ProblemTraits.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "Core/Log.h"
#include "Lib/Progress.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.MLEM";
}

bool MLEM::isCompatible(OptimizationProblem const& problem) { return detail::solvesDataTermAlone(problem); }

Status MLEM::solveImpl(Progress* progress) {
  detail::DataTermRun run;
  if (Status s = detail::prepareDataTermRun(*this, isCompatible(m_problem), m_developmentProblem, kCategory, "MLEM", run);
      s != Success)
    return s;
  LinearOperator const& A = *run.A;
  detail::WatchCancellation const watch(run.A, progress);
  SharedImageSet const& b = *run.b;
  SharedImageSet& x = m_problem.currentSolution();
  std::vector<Selection> const& subsets = run.subsets;

  // Sensitivity over the projections as selected now: a whole backprojection before the first step, so a task
  // of its own, stepped and watched for a cancellation within every pass.
  Progress::Task setup(progress, 1, "MLEM: sensitivity...");
  Status status = Success;
  auto S = detail::columnSumsOfOnes(A, b, x, status, progress);
  if (!S) {
    if (status != Cancelled) Log::error(kCategory, "Failed to compute the sensitivity");
    return status;
  }
  setup.end();

  detail::SparseSharedImageSet R =
      detail::createSparseSharedImageSetContainer(b, detail::largestSubset(subsets), PixelType::Float, 0);
  if (!R.container) return WrongInput;
  detail::makeResident(*R.container);

  // Held by reference in update, so enterSubset has to set it before the backward step; left at 0
  // it would clear each voxel whose S is not 0. With c = 2, x = 3, V = 4 and S = 6 the new x is 4.
  double c = 0.0;
  auto const ratio = kernels::projectionRatio(b).sharedPolyWrapper();
  auto const update = kernels::multiplicativeUpdate(x, *S, c).sharedPolyWrapper();

  auto step = [&](Selection const& subset) -> Status {
    // Lives until the step returns, so the subset stays in force for both operator calls.
    std::optional<detail::ScopedSelectionGuard> subsetR;
    if (Status s = detail::enterSubset(subset, run, R, kCategory, c, subsetR); s != Success) return s;
    if (Status s = A.apply(x, *R.container, ratio.get()); s != Success) {
      if (s != Cancelled) Log::error(kCategory, "Failed to apply forwards operator");
      return s;
    }
    // Must follow the forward step, which still needs the old x that this call overwrites.
    if (Status s = A.applyAdjoint(*R.container, x, update.get()); s != Success) {
      if (s != Cancelled) Log::error(kCategory, "Failed to apply backwards operator");
      return s;
    }
    return Success;
  };
  return runIterations(std::function<Status(Selection const&)>(step), progress);
}

}  // namespace Tessarin::CT
