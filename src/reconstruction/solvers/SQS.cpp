#include "reconstruction/solvers/SQS.h"

#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "Core/Log.h"
#include "Lib/Progress.h"

#include <deque>
#include <exception>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Solver.SQS";
}

bool SQS::isCompatible(OptimizationProblem const& problem) {
  return !dynamic_cast<DummyDevelopmentProblem const*>(&problem) && detail::providesHessian(problem);
}

Status SQS::solveImpl(Progress* progress) {
  SharedImageSet& x = m_problem.currentSolution();
  Functional const* data = m_problem.dataTermPtr();
  if (m_developmentProblem || !isCompatible(m_problem) || !data || x.empty()) {
    Log::error(kCategory, "Problem not suitable for SQS.");
    return WrongInput;
  }
  SharedImageSet const* b = data->residual() ? data->residual()->b() : nullptr;
  detail::WatchCancellation const watch(data->residual() ? data->residual()->A() : nullptr, progress);
  std::vector<Selection> const subsets = createSubSetSelection(projections());
  if (subsets.empty()) return WrongInput;
  int const frames = detail::numSelected(projections(), Selection::EmptyIsAll);
  detail::makeResident(x);
  if (b) detail::makeResident(*b);

  auto D = detail::cloneContainer(x, std::nullopt, 0);
  detail::makeResident(*D);
  ImageMath::Array<SharedImageSet> zero(*D);
  if (!zero.assign(0.0)) return ProcessingError;
  {
    // The diagonal is a forward and a backprojection before the first step: a task of its own, reported at once.
    // The Hessian projects with clones of the operator, which neither step nor watch the progress.
    Progress::Task setup(progress, 1, "SQS: diagonal...");
    std::unique_ptr<LinearOperator> H;
    Status s = Success;
    try {
      H = m_problem.hessian();
    } catch (std::exception const& e) {
      Log::error(kCategory, "The problem has no Hessian: {}", e.what());
      return WrongInput;
    }
    s = H ? H->apply(ImageMath::Scalar<double>(1.0), x, *D, nullptr) : WrongInput;
    if (s != Success) return s;
  }

  // The data term is estimated from each subset and scaled up by lambda; the regularisation terms see all
  // of x in every subset, so their factors are divided by lambda beforehand to keep their own weight.
  double lambda = 0.0;
  auto const update = kernels::subsetUpdate(x, *D, lambda).sharedPolyWrapper();
  std::deque<float> factors;

  auto step = [&](Selection const& S) -> Status {
    if (Status s = detail::subsetFactor(frames, S, kCategory, lambda); s != Success) return s;
    if (b) const_cast<SharedImageSet*>(b)->setSelection(S);  // the driver puts b's selection back
    factors.clear();
    std::list<OptimizationProblem::RegTerm> terms;
    for (auto const& e : m_problem.regTerms()) {
      factors.push_back(static_cast<float>(e.factor / lambda));
      terms.push_back(OptimizationProblem::RegTerm{factors.back(), e.term, e.enabled});
    }
    OptimizationProblem scaled(x, m_problem.dataTermPtr(), terms);
    return scaled.gradient(x, x, &S, update.get());
  };
  return runIterations(std::function<Status(Selection const&)>(step), progress);
}

}  // namespace Tessarin::CT
