#include "reconstruction/solvers/SART.h"

#include "reconstruction/ProblemTraits.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "Core/Log.h"
#include "Lib/Progress.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.SART";
}

bool SART::isCompatible(OptimizationProblem const& problem) { return detail::solvesDataTermAlone(problem); }

Status SART::solveImpl(Progress* progress) {
  detail::DataTermRun run;
  if (Status s = detail::prepareDataTermRun(*this, isCompatible(m_problem), m_developmentProblem, kCategory, "SART", run);
      s != Success)
    return s;
  LinearOperator const& A = *run.A;
  detail::WatchCancellation const watch(run.A, progress);
  SharedImageSet const& b = *run.b;
  SharedImageSet& x = m_problem.currentSolution();
  std::vector<Selection> const& subsets = run.subsets;

  // x's selection says which volumes are updated; every volume is projected. It is put back on every path.
  auto xSelection = detail::scopedSelection(&x, false);
  Selection const updated = xSelection.saved();
  auto projectAll = [&x] {
    if (!x.selection().isNone()) x.setSelection(Selection());
  };
  auto updateSelected = [&x, &updated] {
    if (!(x.selection() == updated)) x.setSelection(updated);
  };

  // Column sums C = A^T 1 over the projections as selected now, and row sums R = A 1 of those frames. They take
  // as long as an iteration before the first step: a task of their own, opened at once, stepped and watched
  // for a cancellation within every pass.
  Progress::Task setup(progress, 2, "SART: column and row sums...");
  Status status = Success;
  auto C = detail::columnSumsOfOnes(A, b, x, status, progress);
  if (!C) {
    if (status != Cancelled) Log::error(kCategory, "Failed to compute column sums");
    return status;
  }
  setup.incrementStep(1);
  projectAll();
  auto R = detail::rowSumsOfOnes(A, x, b, status, progress);
  if (!R) {
    if (status != Cancelled) Log::error(kCategory, "Failed to compute row sums");
    return status;
  }
  setup.end();
  // The set-up's passes went over every frame, their batches' column sums sized for as many: the subsets make
  // their own. The other buffers stay (the footprint table's size does not depend on the frames).
  if (auto const* gl = dynamic_cast<GlCBCTProjector const*>(run.A)) gl->releaseColumnBuffers();

  detail::SparseSharedImageSet P =
      detail::createSparseSharedImageSetContainer(b, detail::largestSubset(subsets), PixelType::Float, 1);
  if (!P.container) return WrongInput;
  detail::makeResident(*P.container);

  double lambda = 0.0;
  auto const forwardOut = kernels::normalisedResidual(b, *R).sharedPolyWrapper();
  auto const update = kernels::subsetUpdate(x, *C, lambda).sharedPolyWrapper();

  auto step = [&](Selection const& S) -> Status {
    std::optional<detail::ScopedSelectionGuard> subsetP;
    if (Status s = detail::enterSubset(S, run, P, kCategory, lambda, subsetP); s != Success) return s;
    projectAll();
    if (Status s = A.apply(x, *P.container, forwardOut.get()); s != Success) {
      if (s != Cancelled) Log::error(kCategory, "Failed to apply forwards operator");
      return s;
    }
    updateSelected();
    if (Status s = A.applyAdjoint(*P.container, x, update.get()); s != Success) {
      if (s != Cancelled) Log::error(kCategory, "Failed to apply backwards operator");
      return s;
    }
    return Success;
  };
  return runIterations(std::function<Status(Selection const&)>(step), progress);
}

}  // namespace Tessarin::CT
