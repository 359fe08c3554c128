#include "reconstruction/solvers/MLEM.h"

#include "reconstruction/ProblemTraits.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "Core/Log.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.MLEM";
}

bool MLEM::isCompatible(OptimizationProblem const& problem) { return detail::solvesDataTermAlone(problem); }

Status MLEM::solveImpl(Progress* progress) {
  LinearResidual const* residual = detail::operatorResidual(m_problem);
  SharedImageSet& x = m_problem.currentSolution();
  if (m_developmentProblem || !isCompatible(m_problem) || !residual || x.empty() || residual->b()->empty()) {
    Log::error(kCategory, "Problem not suitable for MLEM.");
    return WrongInput;
  }
  LinearOperator const& A = *residual->A();
  SharedImageSet const& b = *residual->b();
  if (Status s = detail::requireFloatFrames(&b, kCategory); s != Success) return s;
  std::vector<Selection> const subsets = createSubSetSelection(&b);
  if (subsets.empty()) return WrongInput;
  int const frames = detail::numSelected(&b, Selection::EmptyIsAll);
  detail::makeResident(x);
  detail::makeResident(b);

  // Sensitivity over the projections as selected now.
  auto S = detail::cloneContainer(x, std::nullopt, 0);
  detail::makeResident(*S);
  ImageMath::Array<SharedImageSet> zero(*S);
  zero = 0.0;
  if (Status s = A.applyAdjoint(ImageMath::Scalar<double>(1.0), b, *S, nullptr); s != Success) {
    Log::error(kCategory, "Failed to compute the sensitivity");
    return s;
  }

  detail::SparseSharedImageSet R =
      detail::createSparseSharedImageSetContainer(b, detail::largestSubset(subsets), PixelType::Float, 0);
  if (!R.container) return WrongInput;
  detail::makeResident(*R.container);

  double c = 0.0;
  auto const ratio = kernels::projectionRatio(b).sharedPolyWrapper();
  auto const update = kernels::multiplicativeUpdate(x, *S, c).sharedPolyWrapper();

  auto step = [&](Selection const& subset) -> Status {
    if (Status s = detail::subsetFactor(frames, subset, kCategory, c); s != Success) return s;
    auto rSelection = detail::scopedSelection(R.container.get(), subset, false, true);
    const_cast<SharedImageSet&>(b).setSelection(subset);  // the driver puts b's selection back when the run ends
    if (Status s = detail::updateSparseSharedImageSet(R); s != Success) return s;
    if (Status s = A.apply(x, *R.container, ratio.get()); s != Success) {
      Log::error(kCategory, "Failed to apply forwards operator");
      return s;
    }
    if (Status s = A.applyAdjoint(*R.container, x, update.get()); s != Success) {
      Log::error(kCategory, "Failed to apply backwards operator");
      return s;
    }
    return Success;
  };
  return runIterations(std::function<Status(Selection const&)>(step), progress);
}

}  // namespace Tessarin::CT
