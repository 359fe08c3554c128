/*
 * Adds up the back-projections of filtered projections window by window and can then divide the
 * sum by a volume of back-projected ones. solveImpl checks its input before it touches a voxel,
 * computes the normaliser, then for each window narrows the selection of b, fills a shared float
 * container with filtered frames and back-projects it into x. The division must come last, since
 * it needs the complete sum. The selection of b is shared state: it changes with every window and
 * is restored by scoped guards.
 */
#include "reconstruction/solvers/GeneralizedBackprojection.h"

#include "reconstruction/operators/LaplaceOperator.h"

#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/IdentityOperator.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/IterativeKernels.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "geometry/ConeBeamUtils.h"
#include "ImageMath/BallPhantom.h"

#include "Core/Log.h"

#include <algorithm>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.Solver.GeneralizedBackprojection";

/// A copy of x holding 1 where the voxel index lies closer than 2 to the centre of the first volume (half its
/// size per axis), 0 elsewhere; null when a volume cannot be read.
std::unique_ptr<SharedImageSet> centreBall(SharedImageSet const& x) {
  // Pixel coordinates put the centre at half the size: a volume 64 voxels wide gives 32 on that
  // axis. All volumes share this centre.
  BallMask mask;
  mask.coordinates = CoordinateType::Pixel;
  mask.centre = 0.5 * x.get(0)->descriptor().size().cast<double>();
  mask.radius = 2.0;
  auto ball = x.clone();
  for (int i = 0; i < ball->size(); ++i) {
    MemImage* m = ball->mem(i);
    if (!m) return nullptr;
    writeBallMask(*m, mask);
    // The mask was written to CPU memory, so the image has to be told that this copy changed.
    ball->get(i)->setDirtyMem();
  }
  return ball;
}

}  // namespace

GeneralizedBackprojection::GeneralizedBackprojection(OptimizationProblem& problem) : Solver(problem) {
  subsetSize.setLabel("Subset Size");
  filter.setParamType(8);
  // The names stand in the order of the Filter values 0 to 3, which solveImpl switches on.
  filter.setAttribute("values", "Identity, Laplace, Ones, ForwardProjectCenterBall");
}

// Tests the problem's type alone; the operator and the data are checked in solveImpl.
bool GeneralizedBackprojection::isCompatible(OptimizationProblem const& problem) {
  return dynamic_cast<DummyDevelopmentProblem const*>(&problem) != nullptr;
}

Status GeneralizedBackprojection::solveImpl(Progress* progress) {
  LinearResidual const* residual = detail::operatorResidual(m_problem);
  if (!m_developmentProblem || !residual || !dynamic_cast<CBCTProjector const*>(residual->A())) {
    Log::error(kCategory, "Problem not suitable for GeneralizedBackprojection.");
    return WrongInput;
  }
  LinearOperator const& A = *residual->A();
  SharedImageSet const& b = *residual->b();
  SharedImageSet& x = m_problem.currentSolution();
  if (!Utils::isConeBeamData(b)) {
    Log::error(kCategory, "Input to GeneralizedBackprojection solver must have ConeBeamData type");
    return WrongInput;
  }
  // A value outside the enum must stop here: the switch below sends it to its default case, which
  // dereferences a ball that is made for value 3 alone.
  int const f = static_cast<int>(filter.value());
  if (f < Identity || f > ForwardProjectCenterBall) {
    Log::error(kCategory, "\"filter\" {} is not one of 0 (Identity), 1 (Laplace), 2 (Ones), 3 (ForwardProjectCenterBall)", f);
    return WrongInput;
  }
  if (subsetSize.value() < 1) {
    Log::error(kCategory, "\"subsetSize\" is {}: a subset must hold at least one projection", subsetSize.value());
    return WrongInput;
  }
  int const N = b.size();
  int const n = detail::numSelected(&b, Selection::EmptyIsAll);
  if (N < 1 || n < 1 || x.empty()) {
    Log::error(kCategory, "No projection frames or no volume to reconstruct");
    return WrongInput;
  }
  detail::makeResident(x);
  detail::makeResident(b);
  auto bSelection = detail::scopedSelection(&b, true);
  // A copy, because the loop changes the selection of b while membership is still tested against
  // the original one.
  Selection const selected = bSelection.saved();
  int const s = std::min(N, subsetSize.value());

  Status st = Success;
  // Computed before the loop narrows the selection, so that y and n describe the same frames.
  auto y = detail::backProjectedOnes(A, b, x, st);
  if (!y) {
    Log::error(kCategory, "Failed to compute the normalisation volume");
    return st;
  }

  IdentityOperator identity(b);
  LaplaceOperator laplace(b);
  detail::SparseSharedImageSet C = detail::createSparseSharedImageSetContainer(b, s, PixelType::Float, 0);
  if (!C.container) return WrongInput;
  // The adjoint hands its result to this expression as V and x + V is written back, so the windows
  // accumulate in x.
  auto const add = kernels::accumulate(x).sharedPolyWrapper();

  std::unique_ptr<SharedImageSet> ball;
  if (f == ForwardProjectCenterBall && !(ball = centreBall(x))) {
    Log::error(kCategory, "Cannot make the centre ball of the volume");
    return ProcessingError;
  }

  // Rounds up so that a short last window counts: N = 250 and s = 100 give K = 3, with frames
  // 0-99, 100-199 and 200-249.
  int const K = (N + s - 1) / s;
  Status status = Success;
  {
    Progress::Task task(progress, K, "Reconstructing...");
    for (int i = 0; i < K && status == Success; ++i) {
      Selection S;
      for (int j = i * s; j < std::min(N, i * s + s); ++j)
        if (selected.isSelected(j, Selection::EmptyIsAll)) S.setSelected(j, true);
      // An empty selection can be read as all frames, so a window without selected frames is
      // skipped rather than applied.
      if (S.isNone()) continue;
      auto window = detail::scopedSelection(&b, S, true, false);
      C.container->setSelection(S);
      if ((status = detail::updateSparseSharedImageSet(C)) != Success) break;
      switch (f) {
        case Identity: status = identity.apply(b, *C.container, nullptr); break;
        case Laplace: status = laplace.apply(b, *C.container, nullptr); break;
        // The expression has no V, so the values of b drop out and the frames are filled with 1.
        case Ones: status = identity.apply(ImageMath::Scalar<double>(1.0), b, *C.container, nullptr); break;
        default: status = A.apply(*ball, *C.container, nullptr); break;
      }
      if (status != Success) break;
      if ((status = A.applyAdjoint(*C.container, x, add.get())) != Success) break;
      task.setCurrentStep(i);
      if (task.wasCanceled()) status = Cancelled;
    }
  }
  // After an error or a cancellation x is left without the division.
  if (status != Success) return status;
  if (normalize.value()) {
    // Operands that do not fit are refused here, before any voxel is written, with a message of our own.
    bool fits = y->size() == x.size();
    for (int i = 0; fits && i < x.size(); ++i)
      fits = x.get(i) && y->get(i) && x.get(i)->descriptor().size() == y->get(i)->descriptor().size() &&
             x.get(i)->descriptor().channels() == y->get(i)->descriptor().channels();
    if (!fits) {
      Log::error(kCategory, "The normalisation volume does not fit the reconstruction: not normalised");
      return ProcessingError;
    }
    ImageMath::Array<SharedImageSet> X(x);
    // Written in place, voxel by voxel: x = 6, y = 8 and n = 4 give 6 / (8 / 4) = 3.
    if (!(X = kernels::normaliseByFrameCount(x, *y, n))) {
      Log::error(kCategory, "The normalised volume could not be written");
      return ProcessingError;
    }
  }
  return Success;
}

}  // namespace Tessarin::CT
