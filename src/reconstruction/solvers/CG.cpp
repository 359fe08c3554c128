#include "reconstruction/solvers/CG.h"

#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/ProblemTraits.h"
#include "reconstruction/SparseSharedImageSet.h"
#include "reconstruction/solvers/OSSolverSupport.h"

#include "ImageMath/ImageMath.h"

#include "Core/Log.h"

#include <cmath>

namespace Tessarin::CT {

namespace {

constexpr char kCategory[] = "CT.Solver.CG";

using Leaf = ImageMath::Array<SharedImageSet>;
using ConstLeaf = ImageMath::Array<SharedImageSet const>;

std::unique_ptr<SharedImageSet> workSet(SharedImageSet const& model) {
  int const channels = model.empty() ? 1 : model.get(-1)->descriptor().channels();
  auto set = detail::cloneContainer(model, PixelType::Float, channels);
  if (set) detail::makeResident(*set);
  return set;
}

double firstChannel(Eigen::VectorXd const& v) { return v.size() > 0 ? v[0] : 0.0; }

Status failed(Status s, char const* what) {
  Log::error(kCategory, "Failed to apply {} operator (status {})", what, static_cast<int>(s));
  return s;
}

Status notWritten(char const* what) {
  Log::error(kCategory, "The {} could not be written", what);
  return ProcessingError;
}

}  // namespace

bool CG::isCompatible(OptimizationProblem const& problem) {
  return detail::hasLinearGradient(problem) && detail::noRegTermEnabled(problem);
}

Status CG::solveImpl(Progress* progress) {
  LinearResidual const* residual = detail::operatorResidual(m_problem);
  if (m_developmentProblem || !isCompatible(m_problem) || !residual) {
    Log::error(kCategory, "Problem not suitable for CG.");
    return WrongInput;
  }
  LinearOperator const& A = *residual->A();
  SharedImageSet const& b = *residual->b();
  SharedImageSet& x = m_problem.currentSolution();
  if (x.empty() || b.empty()) {
    Log::error(kCategory, "No volume or no projections to reconstruct");
    return WrongInput;
  }
  // The updates read every operand at the target's pixel type: a non-float x would truncate the float steps.
  for (int i = 0; i < x.size(); ++i)
    if (x.get(i)->descriptor().pixelType() != PixelType::Float) {
      Log::error(kCategory, "CG needs a float volume; image {} is {}", i, x.get(i)->descriptor().toString());
      return WrongInput;
    }
  detail::makeResident(x);
  detail::makeResident(b);

  auto r = workSet(x), p = workSet(x), q = workSet(x), Ax = workSet(b);
  if (!r || !p || !q || !Ax) return ProcessingError;
  Leaf R(*r), P(*p), Q(*q), X(x);

  // r = A^T (b - A x): one adjoint projection, and no forward one from the usual zero start.
  if (firstChannel(X.squaredl2Norm()) > 0.0) {
    if (Status s = A.apply(x, *Ax, nullptr); s != Success) return failed(s, "forwards");
    Leaf residualImage(*Ax);
    if (!residualImage.assign(ConstLeaf(b) - ConstLeaf(*Ax))) return notWritten("first residual");
    if (Status s = A.applyAdjoint(*Ax, *r, nullptr); s != Success) return failed(s, "backwards");
  } else if (Status s = A.applyAdjoint(b, *r, nullptr); s != Success) {
    return failed(s, "backwards");
  }
  double rho = 0.0;
  bool converged = false;
  // The first search direction is r itself: the first step reads r in its place, takes <r, r> in the pass that
  // sums <r, q>, and writes p from the r and q it leaves (r_0 = r_1 + alpha q). So the set-up neither copies
  // nor reduces a volume.
  bool first = true;
  int const channels = x.get(-1)->descriptor().channels();

  auto step = [&](int) -> Status {
    if (converged) return Success;
    SharedImageSet& dir = first ? *r : *p;
    Leaf D(dir);
    // A p goes into the set-up's A x, which nothing reads any more: no projection-sized set per iteration.
    SharedImageSet& Ap = *Ax;
    if (Status s = A.apply(dir, Ap, nullptr); s != Success) return failed(s, "forwards");
    if (Status s = A.applyAdjoint(Ap, *q, nullptr); s != Success) return failed(s, "backwards");
    double pq = 0.0;
    if (first) {
      Eigen::VectorXd const sums = ImageMath::combineChannels(D * Q, R * R).sum();
      pq = sums.size() > channels ? sums[0] : 0.0;
      rho = sums.size() > channels ? sums[channels] : 0.0;
    } else {
      pq = firstChannel((D * Q).sum());
    }
    // rho = 0 or <p, q> = 0: r has vanished or A p = 0; any further step would divide 0 by 0.
    if (!(rho > 0.0) || !(std::abs(pq) > 0.0) || !std::isfinite(pq)) {
      converged = true;
      return Success;
    }
    double const alpha = rho / pq;
    if (!X.assign(Leaf(X) + ImageMath::Scalar<double>(alpha) * D)) return notWritten("volume update");
    if (!R.assign(Leaf(R) - ImageMath::Scalar<double>(alpha) * Q)) return notWritten("residual update");
    double const rhoNew = firstChannel(R.squaredl2Norm());
    double const beta = rhoNew / rho;
    rho = rhoNew;
    if (first) {
      // p = r_1 + beta r_0 = (1 + beta) r_1 + alpha beta q.
      if (!P.assign(ImageMath::Scalar<double>(1.0 + beta) * R + ImageMath::Scalar<double>(alpha * beta) * Q))
        return notWritten("search direction");
      first = false;
    } else if (!P.assign(R + ImageMath::Scalar<double>(beta) * P)) {
      return notWritten("search direction");
    }
    return Success;
  };
  return runIterations(std::function<Status(int)>(step), progress);
}

}  // namespace Tessarin::CT
