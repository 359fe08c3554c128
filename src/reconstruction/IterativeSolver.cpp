#include "reconstruction/IterativeSolver.h"

#include "reconstruction/ProjectionSets.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/handlers/AsdPocs.h"
#include "reconstruction/handlers/NesterovStep.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include "Core/Log.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kOSCategory = "CT.Solver.IterativeOSSSolver";

}  // namespace

IterativeSolver::IterativeSolver(OptimizationProblem& problem) : Solver(problem) { registerParameter(&maxIterations); }

SharedImageSet const* IterativeSolver::projections() const {
  Functional const* d = m_problem.dataTermPtr();
  if (d && d->residual() && d->residual()->b()) return d->residual()->b();
  return &m_problem.currentSolution();
}

Status IterativeSolver::runIterations(std::function<Status(int)> step, Progress* progress) {
  auto guard = detail::scopedSelection(projections(), false);
  Progress::Task task(progress, maxIterations.value(), "Solver...");
  for (int i = 0; i < maxIterations.value(); ++i) {
    if (task.wasCanceled()) return Cancelled;
    fireEvent({EventHandler::PreIteration, i, -1}, progress);
    if (Status s = step(i); s != Success) return s;
    fireEvent({EventHandler::PostIteration, i, -1}, progress);
    task.incrementStep(1);
  }
  return Success;
}

IterativeOSSolver::IterativeOSSolver(OptimizationProblem& problem) : IterativeSolver(problem) {
  registerParameter(&subsetSize);
  registerParameter(&nesterov);
  subsetSize.setRange<int>(1, projections()->size());
  subsetSize.addDeprecatedName("subSetSize");
  subsetSize.setLabel("Subset size");
  auto momentum = std::make_unique<NesterovStep>();
  followParameter(nesterov, *momentum);
  m_handlers.push_back(std::move(momentum));
  m_handlers.push_back(std::make_unique<AsdPocs>(m_problem));
}

std::vector<Selection> IterativeOSSolver::createSubSetSelection(SharedImageSet const* projections) const {
  int const count = projections ? projections->size() : 0;
  int s = subsetSize.value();
  if (s == 0) {
    Log::error(kOSCategory, "\"subsetSize\" is 0: a subset must hold at least one projection");
    return {};
  }
  if (s < 0) s = count;
  if (count != s && !(projections && Utils::isConeBeamData(*projections))) {
    Log::warn(kOSCategory, "Warning: subsets only supported for ConeBeamData");
    s = count;
  }
  if (count == s) return {Selection::fromAll(count)};

  ConeBeamMetadata const* meta = ConeBeamMetadata::get(*projections);
  ProjectionSets sets(meta && meta->usingLegacyGeometry ? &meta->geometry() : nullptr);
  // Subset indices run over the selected frames (all frames when none is selected), in frame order.
  std::vector<int> frames = projections->selection().selectedIndices();
  if (frames.empty())
    for (int i = 0; i < count; ++i) frames.push_back(i);
  sets.compute(static_cast<int>(frames.size()), s);
  std::vector<Selection> result;
  for (auto const& list : sets.sets) {
    Selection sel;
    sel.setNone();
    for (int j : list) sel.setSelected(frames[static_cast<std::size_t>(j)], true);
    result.push_back(std::move(sel));
  }
  return result;
}

Status IterativeOSSolver::runIterations(std::function<Status(Selection const&)> step, Progress* progress) {
  std::vector<Selection> subsets = createSubSetSelection(projections());
  if (subsets.empty()) return WrongInput;
  int const m = static_cast<int>(subsets.size());
  return IterativeSolver::runIterations(
      [&](int it) -> Status {
        Progress::Task task(progress, m, "Processing subset...");
        for (int k = 0; k < m; ++k) {
          if (task.wasCanceled()) return Cancelled;
          fireEvent({EventHandler::PreSubIteration, it, k}, progress, subsets[static_cast<std::size_t>(k)]);
          if (Status s = step(subsets[static_cast<std::size_t>(k)]); s != Success) return s;
          fireEvent({EventHandler::PostSubIteration, it, k}, progress, subsets[static_cast<std::size_t>(k)]);
          task.incrementStep(1);
        }
        return Success;
      },
      progress);
}

}  // namespace Tessarin::CT
