/*
 * Refines shared intrinsics (focal length and principal point), one pose per camera and the 3-D
 * points by Levenberg-Marquardt on the squared reprojection error. init must come first: it fixes
 * the counts, the elimination order and the sparsity pattern, which every later run reuses. Each
 * iteration builds dense blocks, scatters them into the damped sparse matrix, solves by LDL and
 * keeps or rolls back the step. All index arithmetic rests on one parameter order: three
 * intrinsics, then six per camera (rotation, translation), then three per point.
 */
#include "calibration/geometric/BundleAdjustment.h"

#include "Core/Log.h"
#include "Core/Timer.h"
#include "Lib/Progress.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <suitesparse/colamd.h>
#include <suitesparse/SuiteSparse_config.h>
extern "C" {  // the LDL header has no C++ guard of its own
#include <suitesparse/ldl.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace Tessarin {

namespace {
constexpr char const* kCategory = "Base.LevenbergMarquardt";

// The matrix form of the cross product: cross(v) * u equals v x u. buildNormalEquations needs it
// for the derivative by rotation.
Eigen::Matrix3d cross(Eigen::Vector3d const& v) {
  Eigen::Matrix3d m;
  m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
  return m;
}
}  // namespace

template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::reset() {
  // run refuses with -1 while this is false, so an init with a non-positive count leaves an object
  // that cannot be run.
  initialised = false;
  numCameras = numPoints = numParameters = 0;
  for (auto* v : {&colPointers, &rowIndices, &Lp, &Li, &parent, &Lnz, &flag, &pattern, &ordering, &spareOrdering})
    v->clear();
  for (auto* v : {&values, &Lx, &D, &Y}) v->clear();
  cameraBlocks.clear();
  pointBlocks.clear();
  cameraPointBlocks.clear();
  intrinsicCameraBlocks.clear();
  intrinsicPointBlocks.clear();
}

// Parameter classes: 0 intrinsics, 1 camera (index), 2 point (index).
template <int A, int B, int C>
bool BundleAdjustmentCommon<A, B, C>::coupled(int a, int b) const {
  // Indices here are in natural, unpermuted order. With 2 cameras camEnd is 15: parameters 3 and 8
  // both belong to camera 0 and couple, 8 and 9 belong to different cameras and do not.
  int const camEnd = 3 + 6 * numCameras;
  if (a < 3 || b < 3) return true;
  bool const aCam = a < camEnd, bCam = b < camEnd;
  if (aCam && bCam) return (a - 3) / 6 == (b - 3) / 6;
  if (!aCam && !bCam) return (a - camEnd) / 3 == (b - camEnd) / 3;
  // A camera and a point count as coupled whether or not the point is visible there, so the
  // pattern depends on the counts alone and stays valid when the visibility changes between runs.
  return true;
}

// Finds an elimination order that keeps the LDL factor sparse. ordering[k] is the natural index of
// the parameter placed at position k; fillSparseJtJ and the solve both translate through it.
template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::computeJtJPermutation() {
  int const n = numParameters;
  // symamd reads the pattern of the whole symmetric matrix (diagonal ignored).
  std::vector<int> ap(1, 0), ai;
  for (int c = 0; c < n; ++c) {
    for (int r = 0; r < n; ++r)
      if (r != c && coupled(r, c)) ai.push_back(r);
    ap.push_back(static_cast<int>(ai.size()));
  }
  // symamd needs one entry more than there are columns.
  ordering.assign(static_cast<std::size_t>(n) + 1, 0);
  spareOrdering.assign(static_cast<std::size_t>(n) + 1, 0);
  int stats[COLAMD_STATS];
  if (!symamd(n, ai.data(), ap.data(), ordering.data(), nullptr, stats, &calloc, &free)) {
    if (verbosity >= 0) Log::log(Log::Info, kCategory, "Minimum degree reordering failed");
    // The identity order still gives a correct solve, only with more fill in the factor.
    for (int k = 0; k <= n; ++k) ordering[static_cast<std::size_t>(k)] = spareOrdering[static_cast<std::size_t>(k)] = k;
  }
}

// Lays out the upper triangle, diagonal included, of the permuted matrix by columns, then has LDL
// count the entries of its factor. The pattern is permuted already, which is why LDL gets null for
// its permutation here and in the numeric step.
template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::setupSparseJtJ() {
  int const n = numParameters;
  colPointers.assign(1, 0);
  rowIndices.clear();
  for (int k = 0; k < n; ++k) {
    for (int r = 0; r <= k; ++r)
      if (coupled(ordering[static_cast<std::size_t>(r)], ordering[static_cast<std::size_t>(k)])) rowIndices.push_back(r);
    colPointers.push_back(static_cast<int>(rowIndices.size()));
  }
  values.assign(rowIndices.size(), 0.0);
  D.assign(static_cast<std::size_t>(n), 0.0);
  Y.assign(static_cast<std::size_t>(n), 0.0);
  Lp.assign(static_cast<std::size_t>(n) + 1, 0);
  parent.assign(static_cast<std::size_t>(n), 0);
  Lnz.assign(static_cast<std::size_t>(n), 0);
  flag.assign(static_cast<std::size_t>(n), 0);
  pattern.assign(static_cast<std::size_t>(n), 0);
  ldl_symbolic(n, colPointers.data(), rowIndices.data(), Lp.data(), parent.data(), Lnz.data(), flag.data(), nullptr,
               nullptr);
  // Lp[n] is the total entry count of the factor, known only after the symbolic step, so these two
  // arrays are sized last.
  Li.assign(static_cast<std::size_t>(Lp[static_cast<std::size_t>(n)]), 0);
  Lx.assign(static_cast<std::size_t>(Lp[static_cast<std::size_t>(n)]), 0.0);
}

template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::init(int cameras, int points) {
  reset();
  if (cameras <= 0 || points <= 0) return;
  numCameras = cameras;
  numPoints = points;
  // 2 cameras and 4 points give 3 + 12 + 12 = 27 parameters.
  numParameters = 3 + 6 * cameras + 3 * points;
  computeJtJPermutation();
  setupSparseJtJ();
  cameraBlocks.resize(static_cast<std::size_t>(cameras));
  pointBlocks.resize(static_cast<std::size_t>(points));
  cameraPointBlocks.resize(static_cast<std::size_t>(cameras) * static_cast<std::size_t>(points));
  intrinsicCameraBlocks.resize(static_cast<std::size_t>(cameras));
  intrinsicPointBlocks.resize(static_cast<std::size_t>(points));
  residuals = Eigen::VectorXd::Zero(2 * cameras * points);
  cameraGradient = Eigen::VectorXd::Zero(6 * cameras);
  pointGradient = Eigen::VectorXd::Zero(3 * points);
  for (auto* v : {&gradient, &diagonal, &step, &permutedStep}) *v = Eigen::VectorXd::Zero(numParameters);
  // init switches point refinement on again, so a caller who wants fixed points has to clear this
  // after init.
  optimizePoints = true;
  initialised = true;
}

// Stores predicted minus observed for every camera and point and returns the sum of squares.
// buildNormalEquations reads these residuals, so this must have run on the current parameters
// first. The vertical focal length is taken as aspectRatio times K(0, 0); K(1, 1) is not read.
template <int A, int B, int C>
double BundleAdjustmentCommon<A, B, C>::computeError() {
  double const f = K(0, 0), cx = K(0, 2), cy = K(1, 2), a = aspectRatio;
  for (int i = 0; i < numCameras; ++i) {
    std::size_t r = 0;
    auto const& obs = observations[static_cast<std::size_t>(i)];
    for (int j = 0; j < numPoints; ++j) {
      Eigen::Index const k = 2 * (static_cast<Eigen::Index>(i) * numPoints + j);
      if (visibility(i, j) == 1) {
        Vector3 const Xc = R[static_cast<std::size_t>(i)] * X[static_cast<std::size_t>(j)] + t[static_cast<std::size_t>(i)];
        residuals(k) = f * Xc.x() / Xc.z() + cx - obs[r].x();
        residuals(k + 1) = a * f * Xc.y() / Xc.z() + cy - obs[r].y();
        // Observations are packed per camera and hold visible points only: with visibility 1, 0, 1
        // the third point reads obs[1].
        ++r;
      } else {
        residuals(k) = residuals(k + 1) = 0;
      }
    }
  }
  return residuals.squaredNorm();
}

template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::buildNormalEquations() {
  cameraGradient.setZero();
  pointGradient.setZero();
  intrinsicGradient.setZero();
  intrinsicBlock.setZero();
  for (auto& b : cameraBlocks) b.setZero();
  for (auto& b : intrinsicCameraBlocks) b.setZero();
  for (auto& b : pointBlocks) b.setZero();
  for (auto& b : intrinsicPointBlocks) b.setZero();
  double const f = K(0, 0), a = aspectRatio;
  for (int i = 0; i < numCameras; ++i)
    for (int j = 0; j < numPoints; ++j) {
      auto& W = cameraPointBlocks[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * numCameras];
      if (visibility(i, j) != 1) {
        // W is assigned, not summed, and is not cleared above, so an unseen pair must drop the
        // block of an earlier build.
        W.setZero();
        continue;
      }
      Matrix3 const& Ri = R[static_cast<std::size_t>(i)];
      Vector3 const RX = Ri * X[static_cast<std::size_t>(j)];
      Vector3 const Xc = RX + t[static_cast<std::size_t>(i)];
      double const z = Xc.z();
      Eigen::Matrix<double, 2, 3> dP;
      // Derivative of the projected pixel by the point in camera coordinates.
      dP << f / z, 0, -f * Xc.x() / (z * z), 0, a * f / z, -a * f * Xc.y() / (z * z);
      Eigen::Matrix<double, 2, 6> Aij;
      // The rotation step acts from the left on R X before t is added, hence RX and not Xc.
      // updateParameters applies the step the same way; the two must change together.
      Aij.leftCols<3>() = dP * (-cross(RX));
      Aij.rightCols<3>() = dP;
      // With fixed points a zero Jacobian empties the point blocks and gradients, so the solve
      // returns zero point steps while the matrix keeps its size and pattern.
      Eigen::Matrix<double, 2, 3> Bij = optimizePoints ? Eigen::Matrix<double, 2, 3>(dP * Ri) : Eigen::Matrix<double, 2, 3>::Zero();
      Eigen::Matrix<double, 2, 3> Cij;
      Cij << Xc.x() / z, 1, 0, a * Xc.y() / z, 0, 1;
      Eigen::Index const k = 2 * (static_cast<Eigen::Index>(i) * numPoints + j);
      Eigen::Vector2d const e = residuals.segment<2>(k);
      cameraBlocks[static_cast<std::size_t>(i)] += Aij.transpose() * Aij;
      cameraGradient.segment<6>(6 * i) += Aij.transpose() * e;
      pointBlocks[static_cast<std::size_t>(j)] += Bij.transpose() * Bij;
      pointGradient.segment<3>(3 * j) += Bij.transpose() * e;
      W = Aij.transpose() * Bij;
      intrinsicBlock += Cij.transpose() * Cij;
      intrinsicCameraBlocks[static_cast<std::size_t>(i)] += Cij.transpose() * Aij;
      intrinsicPointBlocks[static_cast<std::size_t>(j)] += Cij.transpose() * Bij;
      intrinsicGradient += Cij.transpose() * e;
    }
}

// Reads one matrix element by natural indices. Valid only for pairs that coupled accepts, since
// the camera and point branches pick the block from a alone. With 2 cameras, (10, 19) is component
// 1 of camera 1 against component 1 of point 1, thus block 1 + 1 * 2 = 3 at (1, 1).
template <int A, int B, int C>
double BundleAdjustmentCommon<A, B, C>::entry(int a, int b) const {
  if (a > b) std::swap(a, b);
  int const camEnd = 3 + 6 * numCameras;
  if (b < 3) return intrinsicBlock(a, b);
  if (a < 3) {
    if (b < camEnd) return intrinsicCameraBlocks[static_cast<std::size_t>((b - 3) / 6)](a, (b - 3) % 6);
    return intrinsicPointBlocks[static_cast<std::size_t>((b - camEnd) / 3)](a, (b - camEnd) % 3);
  }
  if (b < camEnd) return cameraBlocks[static_cast<std::size_t>((a - 3) / 6)]((a - 3) % 6, (b - 3) % 6);
  if (a < camEnd) {
    int const i = (a - 3) / 6, j = (b - camEnd) / 3;
    return cameraPointBlocks[static_cast<std::size_t>(i) + static_cast<std::size_t>(j) * numCameras]((a - 3) % 6,
                                                                                                    (b - camEnd) % 3);
  }
  return pointBlocks[static_cast<std::size_t>((a - camEnd) / 3)]((a - camEnd) % 3, (b - camEnd) % 3);
}

template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::fillSparseJtJ(double mu) {
  for (int k = 0; k < numParameters; ++k) {
    int const pk = ordering[static_cast<std::size_t>(k)];
    for (int e = colPointers[static_cast<std::size_t>(k)]; e < colPointers[static_cast<std::size_t>(k) + 1]; ++e) {
      int const r = rowIndices[static_cast<std::size_t>(e)];
      int const pr = ordering[static_cast<std::size_t>(r)];
      double v = entry(pr, pk);
      if (r == k) {
        // The undamped value is kept under its natural index, because run_internal needs it for
        // the predicted decrease.
        diagonal(pk) = v;
        // Damping scales each diagonal element: mu = 0.001 turns 200 into 200.2. The floor keeps a
        // zero diagonal, as with fixed points, from becoming a zero pivot.
        v = std::max((1 + mu) * v, 1e-15);
      }
      values[static_cast<std::size_t>(e)] = v;
    }
  }
}

template <int A, int B, int C>
void BundleAdjustmentCommon<A, B, C>::updateParameters(Eigen::VectorXd const& delta) {
  K(0, 0) += delta(0);
  // The vertical focal length is not a parameter of its own and has to follow the horizontal one.
  K(1, 1) = aspectRatio * K(0, 0);
  K(0, 2) += delta(1);
  K(1, 2) += delta(2);
  for (int i = 0; i < numCameras; ++i) {
    Vector3 const w = delta.segment<3>(3 + 6 * i);
    t[static_cast<std::size_t>(i)] += delta.segment<3>(6 + 6 * i);
    double const theta = w.norm();
    // The step is a rotation vector: its length is the angle in radians, its direction the axis. A
    // zero vector is skipped since dividing by theta would give NaN.
    if (theta > 0) R[static_cast<std::size_t>(i)] = Eigen::AngleAxisd(theta, w / theta).toRotationMatrix() * R[static_cast<std::size_t>(i)];
  }
  if (optimizePoints)
    for (int j = 0; j < numPoints; ++j) X[static_cast<std::size_t>(j)] += delta.segment<3>(3 + 6 * numCameras + 3 * j);
}

// Returns 0 at the target error or the iteration limit, 1 for a small gradient, 2 for a small
// step, 3 for a small change in error, kCancelled on cancellation and -1 when not initialised or
// when the factorisation fails.
template <int A, int B, int C>
int BundleAdjustmentCommon<A, B, C>::run_internal(int maxIterations, double targetError, double minChange,
                                                 double gradientThreshold, double updateThreshold, Progress* progress) {
  if (!initialised) return -1;
  double E = computeError();
  Progress::Task task(progress, maxIterations, "Computing Bundle Adjustment...");
  if (maxIterations < 1 || E <= targetError) return 0;
  double nu = 2, mu = 0, factor = 1;
  bool rebuild = true;
  double change = minChange + 1;
  int const n = numParameters;
  dampingHistory.clear();
  for (int k = 0;;) {
    Timer timer;
    if (rebuild) buildNormalEquations();
    if (k == 0) {
      double m = std::max(intrinsicBlock(0, 0), 0.0);
      m = std::max(m, intrinsicBlock.diagonal().maxCoeff());
      for (auto const& b : cameraBlocks) m = std::max(m, b.diagonal().maxCoeff());
      for (auto const& b : pointBlocks) m = std::max(m, b.diagonal().maxCoeff());
      // The starting damping follows the largest diagonal element: 5000 gives mu = 5, so the first
      // solve multiplies every diagonal by 6.
      mu = 0.001 * m;
    }
    lastDamping = mu;
    dampingHistory.push_back(mu);
    fillSparseJtJ(mu);
    int const d = ldl_numeric(n, colPointers.data(), rowIndices.data(), values.data(), Lp.data(), parent.data(),
                              Lnz.data(), Li.data(), Lx.data(), D.data(), Y.data(), pattern.data(), flag.data(),
                              nullptr, nullptr);
    // ldl_numeric returns n on success and otherwise the column of a zero pivot. The parameters
    // still hold the last accepted estimate at this point.
    if (d < n) {
      if (verbosity >= 0) Log::log(Log::Info, kCategory, "LDL decomposition failed");
      return -1;
    }
    // This order must match the parameter numbering.
    gradient << intrinsicGradient, cameraGradient, pointGradient;
    // Solves in permuted order: permute the gradient, apply L, D and L transposed in turn, then
    // permute back. The negation afterwards turns the result into a descent step.
    ldl_perm(n, permutedStep.data(), gradient.data(), ordering.data());
    ldl_lsolve(n, permutedStep.data(), Lp.data(), Li.data(), Lx.data());
    ldl_dsolve(n, permutedStep.data(), D.data());
    ldl_ltsolve(n, permutedStep.data(), Lp.data(), Li.data(), Lx.data());
    ldl_permt(n, step.data(), permutedStep.data(), ordering.data());
    step = -step;
    savedK = K;
    savedR = R;
    savedT = t;
    savedX = X;
    updateParameters(step);
    double const Enew = computeError();
    // The decrease the linear model predicts for half the squared error, hence the 0.5 on E - Enew
    // below. For one parameter with J = 2, residual 3 and mu = 0.5, the step is -6 / 6 = -1 and L
    // = 4, exactly the fall from 4.5 to 0.5.
    double L = 0;
    for (int p = 0; p < n; ++p) L += 0.5 * step(p) * (mu * diagonal(p) * step(p) - gradient(p));
    // A step the model does not predict to help is never taken (and L <= 0 would divide by zero).
    double const rho = L > 0 ? 0.5 * (E - Enew) / L : -1.0;
    if (rho > 0 && std::isfinite(Enew)) {
      double const c = 2 * rho - 1;
      // Good agreement lowers the damping, poor agreement raises it: rho = 1 gives 1/3, rho = 0.5
      // gives 1 and rho = 0.1 gives about 1.51.
      factor = std::max(1.0 / 3.0, 1 - c * c * c);
      nu = 2;
      change = E - Enew;
      E = Enew;
      rebuild = true;
    } else {
      K = savedK;
      R = savedR;
      t = savedT;
      X = savedX;
      // Brings the stored residuals back in line with the restored parameters.
      computeError();
      factor = nu;
      // Rejections in a row multiply mu by 2, 4, 8, so three of them raise it 64-fold. The normal
      // equations are still those of the restored estimate and are reused; only the damping
      // changes.
      nu *= 2;
      rebuild = false;
    }
    // Rejected steps count towards the limit too.
    ++k;
    iterations = k;
    if (verbosity >= 2)
      Log::log(Log::Info, kCategory, fmt::format("Iteration {}: {:g} ms, {:g}", k, timer.getPassedMsAndReset(), E));
    // Relative to the error before the step: on normalised coordinates the errors are small, and an absolute
    // bound stopped the adjustment after its first, heavily damped step in the flat principal-point valley.
    if (change < minChange * (E + change)) {
      if (verbosity >= 1) Log::log(Log::Info, kCategory, "Change in error below threshold");
      return 3;
    }
    if (gradient.cwiseAbs().maxCoeff() < gradientThreshold) {
      if (verbosity >= 1) Log::log(Log::Info, kCategory, "Gradient magnitude below threshold");
      return 1;
    }
    if (step.norm() < updateThreshold) {
      if (verbosity >= 1) Log::log(Log::Info, kCategory, "Update norm below threshold");
      return 2;
    }
    task.setCurrentStep(k);
    // Tested once the step is accepted or undone, so a cancelled run still hands back a consistent
    // estimate.
    if (task.wasCanceled()) return kCancelled;
    if (k >= maxIterations) return 0;
    mu *= factor;
    if (E <= targetError) return 0;
  }
}

template <int A, int B, int C>
int BundleAdjustmentCommon<A, B, C>::run(Matrix3& Kio, std::vector<Matrix3>& Rio, std::vector<Vector3>& tio,
                                        std::vector<Vector3>& Xio,
                                        std::vector<std::vector<Eigen::Vector2d>> const& obs, Visibility const& vis,
                                        int maxIterations, double targetError, double minChange,
                                        double gradientThreshold, double updateThreshold, Progress* progress) {
  iterations = 0;
  if (!initialised) return -1;
  // Observations are paired with points through the visibility; a short list would be read past its end.
  bool ok = static_cast<int>(Rio.size()) == numCameras && static_cast<int>(tio.size()) == numCameras &&
            static_cast<int>(Xio.size()) == numPoints && static_cast<int>(obs.size()) >= numCameras &&
            vis.rows() == numCameras && vis.cols() == numPoints;
  // Each camera needs at least as many observations as it has visible points; surplus entries are
  // ignored.
  for (int i = 0; ok && i < numCameras; ++i) {
    std::size_t visible = 0;
    for (int j = 0; j < numPoints; ++j) visible += vis(i, j) == 1 ? 1 : 0;
    ok = obs[static_cast<std::size_t>(i)].size() >= visible;
  }
  if (!ok) {
    Log::log(Log::Error, kCategory, "Bundle adjustment: cameras, points, observations and visibility do not match");
    return -1;
  }
  K = Kio;
  R = Rio;
  t = tio;
  X = Xio;
  observations = obs;
  visibility = vis;
  int const status = run_internal(maxIterations, targetError, minChange, gradientThreshold, updateThreshold, progress);
  // Copied back whatever the status, so the best estimate survives a failed factorisation or a
  // cancellation. Mismatched input returned earlier and left the arguments untouched.
  Kio = K;
  Rio = R;
  tio = t;
  Xio = X;
  return status;
}

// The member templates are defined in this source file, so other block sizes need their own
// instantiation here to link.
template class BundleAdjustmentCommon<6, 3, 3>;

}  // namespace Tessarin
