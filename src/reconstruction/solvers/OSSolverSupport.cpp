/*
 * Collects what an ordered-subsets solve needs around its iteration loop: checking the inputs,
 * choosing subsets, moving sets to the GPU and computing the sums of ones. prepareDataTermRun
 * fills a DataTermRun once, and enterSubset then reads its frame count and projections at the
 * start of a step. The two guard classes swap a pointer on the projector and put the former one
 * back on destruction, so they nest and must not outlive the operator. The sums try the GPU
 * projector's own method first and fall back to a plain pass of the operator.
 */
#include "reconstruction/solvers/OSSolverSupport.h"

#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/OutputExpression.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"
#include "GL/Context.h"
#include "Lib/PixelType.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>

namespace Tessarin::CT::detail {

void makeResident(SharedImageSet const& set) {
  if (GL::Context::current()) set.uploadGl();
}

Status requireFloatFrames(SharedImageSet const* set, char const* category) {
  if (!set || set->empty()) {
    Log::error(category, "There are no projections");
    return WrongInput;
  }
  for (int i = 0; i < set->size(); ++i) {
    PixelType const t = set->get(i)->descriptor().pixelType();
    if (t != PixelType::Float) {
      Log::error(category, "The projections must hold float pixels; frame {} holds {} pixels", i, pixelTypeName(t));
      return WrongInput;
    }
  }
  return Success;
}

int largestSubset(std::vector<Selection> const& subsets) {
  int n = 0;
  for (Selection const& s : subsets) n = std::max(n, s.size());
  return n;
}

Status subsetFactor(int frames, Selection const& subset, char const* category, double& factor) {
  if (subset.size() < 1) {
    Log::error(category, "A subset without projection frames cannot be processed");
    return WrongInput;
  }
  // A subset sees a fraction of the data, and the factor scales its step back up: 360 frames in
  // subsets of 20 give 18.
  factor = static_cast<double>(frames) / static_cast<double>(subset.size());
  return Success;
}

Status prepareDataTermRun(IterativeOSSolver const& solver, bool suitable, bool developmentProblem,
                          char const* category, char const* name, DataTermRun& run) {
  LinearResidual const* residual = operatorResidual(solver.problem());
  SharedImageSet const& x = solver.problem().currentSolution();
  // The checks run left to right, so residual is known to be non-null before its projections are
  // read.
  if (!suitable || developmentProblem || !residual || x.empty() || residual->b()->empty()) {
    Log::error(category, "Problem not suitable for {}.", name);
    return WrongInput;
  }
  run.A = residual->A();
  run.b = residual->b();
  if (Status s = requireFloatFrames(run.b, category); s != Success) return s;
  run.subsets = solver.createSubSetSelection(run.b);
  if (run.subsets.empty()) return WrongInput;
  // The count uses the selection b has now; enterSubset later narrows that selection to one
  // subset, so counting must come first.
  run.frames = numSelected(run.b, Selection::EmptyIsAll);
  makeResident(x);
  makeResident(*run.b);
  return Success;
}

Status enterSubset(Selection const& S, DataTermRun const& run, SparseSharedImageSet const& pool, char const* category,
                   double& factor, std::optional<ScopedSelectionGuard>& guard) {
  // The factor is checked first, so an empty subset returns before any selection changes.
  if (Status s = subsetFactor(run.frames, S, category, factor); s != Success) return s;
  // The guard sits in the caller's optional because the pool's selection has to outlast this call,
  // through the forward and the back projection. The selection must also be set before
  // updateSparseSharedImageSet, which binds the pool to those frames.
  guard.emplace(scopedSelection(pool.container.get(), S, false, true));
  const_cast<SharedImageSet*>(run.b)->setSelection(S);
  return updateSparseSharedImageSet(pool);
}

WatchCancellation::WatchCancellation(LinearOperator const* A, Progress const* progress)
    : m_projector(dynamic_cast<CBCTProjector const*>(A)) {
  // With a null operator, or one that is not a cone-beam projector, both the constructor and the
  // destructor have no effect.
  if (!m_projector) return;
  m_before = m_projector->cancellation();
  m_projector->setCancellation(progress);
}

WatchCancellation::~WatchCancellation() {
  if (m_projector) m_projector->setCancellation(m_before);
}

LendProgress::LendProgress(LinearOperator const& A, Progress* progress)
    : m_projector(progress ? dynamic_cast<CBCTProjector const*>(&A) : nullptr) {
  if (!m_projector) return;
  m_before = m_projector->progress();
  m_projector->setProgress(progress);
  // The pass's output is dropped on a cancellation: drawn in place, not aside.
  if (auto const* gl = dynamic_cast<GlCBCTProjector const*>(m_projector)) gl->setOutputDisposable(true);
}

LendProgress::~LendProgress() {
  if (!m_projector) return;
  m_projector->setProgress(m_before);
  if (auto const* gl = dynamic_cast<GlCBCTProjector const*>(m_projector)) gl->setOutputDisposable(false);
}

std::unique_ptr<SharedImageSet> backProjectedOnes(LinearOperator const& A, SharedImageSet const& b,
                                                  SharedImageSet const& like, Status& status, Progress* progress) {
  // Lent until the function returns, so each return path hands the projector its former progress
  // back.
  LendProgress const lent(A, progress);
  auto out = cloneContainer(like, std::nullopt, 0);
  makeResident(*out);
  ImageMath::Array<SharedImageSet> zero(*out);
  status = written(zero = 0.0, "CT.Solver", "The zero start of the back-projected ones");
  if (status != Success) return nullptr;
  // The operand is the constant 1; b says which frames to go over.
  status = A.applyAdjoint(ImageMath::Scalar<double>(1.0), b, *out, nullptr);
  if (status != Success) return nullptr;
  return out;
}

namespace {

bool allFloat(SharedImageSet const& set) {
  for (int i = 0; i < set.size(); ++i)
    if (set.get(i)->descriptor().pixelType() != PixelType::Float) return false;
  return true;
}

}  // namespace

std::unique_ptr<SharedImageSet> columnSumsOfOnes(LinearOperator const& A, SharedImageSet const& b,
                                                 SharedImageSet const& like, Status& status, Progress* progress) {
  // The GPU projector's closed form takes a few CPU passes where a backprojection of ones takes a draw over
  // every frame; its float sums serve volumes of float only.
  if (auto const* gl = dynamic_cast<GlCBCTProjector const*>(&A); gl && allFloat(like)) {
    auto sums = gl->columnSumsOfOnes(b, like, progress, &status);
    if (sums) makeResident(*sums);
    // A null result without a cancellation means the closed form gave nothing; the pass below then
    // overwrites status.
    if (sums || status == Cancelled) return sums;
  }
  return backProjectedOnes(A, b, like, status, progress);
}

std::unique_ptr<SharedImageSet> rowSumsOfOnes(LinearOperator const& A, SharedImageSet const& x,
                                              SharedImageSet const& b, Status& status, Progress* progress) {
  if (auto const* gl = dynamic_cast<GlCBCTProjector const*>(&A)) {
    auto sums = gl->rowSumsOfOnes(x, b, progress, &status);
    if (sums) makeResident(*sums);
    if (sums || status == Cancelled) return sums;
  }
  auto out = cloneContainer(b, PixelType::Float, 1);
  LendProgress const lent(A, progress);
  status = A.apply(ImageMath::Scalar<double>(1.0), x, *out, nullptr);
  if (status != Success) return nullptr;
  return out;
}

}  // namespace Tessarin::CT::detail
