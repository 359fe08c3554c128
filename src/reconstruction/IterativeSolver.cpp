/*
 * Drives the iteration and ordered-subset loops of a solve and checks their two size parameters.
 * The subset overload builds the subsets once, then hands the base loop a step that walks through
 * them, so the sub-iteration events of a pass lie between its pre- and post-iteration events. A
 * status other than Success from a handler or a step ends both loops at once and reaches the
 * caller; after a failed step its closing event is not fired.
 */
#include "reconstruction/IterativeSolver.h"

#include "reconstruction/ProjectionSets.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/handlers/AsdPocs.h"
#include "reconstruction/handlers/NesterovStep.h"

#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

#include "Core/Log.h"
#include "Core/Properties.h"

#include <fmt/format.h>

namespace Tessarin::CT {

namespace {

constexpr char const* kOSCategory = "CT.Solver.IterativeOSSSolver";

}  // namespace

IterativeSolver::IterativeSolver(OptimizationProblem& problem) : Solver(problem) {
  registerParameter(&maxIterations);
  maxIterations.setAttribute("tooltip", "how many passes over all projections the solver makes");
}

void IterativeSolver::configure(Properties const* p) {
  if (!p) return;
  // Taken before the base class reads p, because afterwards the parameter already holds the
  // configured value.
  int const before = maxIterations.value();
  Solver::configure(p);
  refuseInvalid(*p, maxIterations, before, maxIterations.value() >= 1, "an integer of at least 1");
}

SharedImageSet const* IterativeSolver::projections() const {
  Functional const* d = m_problem.dataTermPtr();
  // The data term, its residual and b may each be null; falling back to the current solution keeps
  // the returned pointer non-null.
  if (d && d->residual() && d->residual()->b()) return d->residual()->b();
  return &m_problem.currentSolution();
}

Status IterativeSolver::runIterations(std::function<Status(int)> step, Progress* progress) {
  // A value set directly in code does not pass through configure, so negative counts are caught
  // here. Zero is let through and returns Success without running a step.
  if (maxIterations.value() < 0) {
    Log::error("CT.Solver", "\"maxIterations\" is {}: a solve cannot run a negative number of iterations",
               maxIterations.value());
    return WrongInput;
  }
  // Steps and handlers may change which projections are selected; the guard puts the selection
  // back on each return below.
  auto guard = detail::scopedSelection(projections(), false);
  Progress::Task task(progress, maxIterations.value(), "Solver...");
  for (int i = 0; i < maxIterations.value(); ++i) {
    if (task.wasCanceled()) return Cancelled;
    // Index -1 marks an event of the whole pass; sub-iteration events carry the subset number
    // instead.
    if (Status s = fireEvent({EventHandler::PreIteration, i, -1}, progress); s != Success) return s;
    if (Status s = step(i); s != Success) return s;
    if (Status s = fireEvent({EventHandler::PostIteration, i, -1}, progress); s != Success) return s;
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
  subsetSize.setAttribute("tooltip", "projections per ordered subset: the volume is updated after each subset "
                                     "(-1: one subset of all projections)");
  nesterov.setAttribute("tooltip", "accelerate the updates with Nesterov momentum");
  auto momentum = std::make_unique<NesterovStep>();
  followParameter(nesterov, *momentum);
  m_handlers.push_back(std::move(momentum));
  m_handlers.push_back(std::make_unique<AsdPocs>(m_problem));
}

void IterativeOSSolver::configure(Properties const* p) {
  if (!p) return;
  int const before = subsetSize.value();
  IterativeSolver::configure(p);
  int const n = projections()->size();
  int const s = subsetSize.value();
  refuseInvalid(*p, subsetSize, before, s == -1 || (s >= 1 && s <= n),
                fmt::format("an integer from 1 to {} (or -1: one subset of all frames)", n));
}

std::vector<Selection> IterativeOSSolver::createSubSetSelection(SharedImageSet const* projections) const {
  int const count = projections ? projections->size() : 0;
  int s = subsetSize.value();
  if (s == 0) {
    Log::error(kOSCategory, "\"subsetSize\" is 0: a subset must hold at least one projection");
    return {};
  }
  // -1 becomes the full count, so it takes the single-subset path below without needing cone-beam
  // data or causing the warning.
  if (s < 0) s = count;
  if (count != s && !(projections && Utils::isConeBeamData(*projections))) {
    Log::warn(kOSCategory, "Warning: subsets only supported for ConeBeamData");
    s = count;
  }
  // Subset indices run over the selected frames (all frames when none is selected), in frame order; one
  // subset of all frames is the selection itself, so that the step factor counts the frames it uses.
  std::vector<int> frames = projections ? projections->selection().selectedIndices() : std::vector<int>{};
  if (count == s) {
    if (frames.empty()) return {Selection::fromAll(count)};
    Selection sel;
    sel.setNone();
    for (int j : frames) sel.setSelected(j, true);
    return {std::move(sel)};
  }
  if (frames.empty())
    for (int i = 0; i < count; ++i) frames.push_back(i);

  ConeBeamMetadata const* meta = ConeBeamMetadata::get(*projections);
  // The geometry pointer is null when the set has no metadata or does not use the legacy geometry.
  ProjectionSets sets(meta && meta->usingLegacyGeometry ? &meta->geometry() : nullptr);
  sets.compute(static_cast<int>(frames.size()), s);
  std::vector<Selection> result;
  for (auto const& list : sets.sets) {
    Selection sel;
    sel.setNone();
    // The sets hold positions in frames, not frame numbers. With frames 2, 5 and 7 selected, a
    // list {0, 2} becomes the selection {2, 7}.
    for (int j : list) sel.setSelected(frames[static_cast<std::size_t>(j)], true);
    result.push_back(std::move(sel));
  }
  return result;
}

Status IterativeOSSolver::runIterations(std::function<Status(Selection const&)> step, Progress* progress) {
  std::vector<Selection> subsets = createSubSetSelection(projections());
  if (subsets.empty()) return WrongInput;
  int const m = static_cast<int>(subsets.size());
  // The qualified call runs the base-class loop directly, without virtual dispatch. The lambda
  // captures subsets by reference, which holds because the loop ends before this function returns.
  return IterativeSolver::runIterations(
      [&](int it) -> Status {
        Progress::Task task(progress, m, "Processing subset...");
        for (int k = 0; k < m; ++k) {
          if (task.wasCanceled()) return Cancelled;
          Selection const& subset = subsets[static_cast<std::size_t>(k)];
          if (Status s = fireEvent({EventHandler::PreSubIteration, it, k}, progress, subset); s != Success) return s;
          if (Status s = step(subset); s != Success) return s;
          if (Status s = fireEvent({EventHandler::PostSubIteration, it, k}, progress, subset); s != Success) return s;
          task.incrementStep(1);
        }
        return Success;
      },
      progress);
}

}  // namespace Tessarin::CT
