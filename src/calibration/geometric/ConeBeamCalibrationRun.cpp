/*
 * Recovers the camera intrinsics, one pose per frame and, on request, the bead positions from
 * tracked bead observations. run() checks the tracks, estimates each frame's pose on its own,
 * fills the gaps from neighbouring frames and then refines everything together in a bundle
 * adjustment on rescaled coordinates. Depending on the flags, a device model is fitted and
 * alignResults() computes a similarity that transformResults() applies to poses and points. The
 * stages hand their results on through the member poses, object points and intrinsics, so their
 * order matters; applyGeometry() is reached only when all requested stages succeeded.
 */
#include "calibration/geometric/ConeBeamCalibration.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/Geometry/ShapeFits.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/Progress.h"
#include "calibration/geometric/BundleAdjustment.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Tessarin::CT {

namespace {

// Eigen's stream format puts no newline after the last row, so callers append one where entries
// must stay apart.
template <typename M>
std::string matrixText(M const& m) {
  std::ostringstream s;
  s << m;
  return s.str();
}

}  // namespace

// Returns false both when dumps are switched off and when writing fails; run() ignores the result,
// so a failed dump does not stop a calibration. commit() is reached only after open() and write()
// succeeded.
bool ConeBeamCalibration::debugFile(std::string const& name, std::string const& content) const {
  if (m_debugLevel < 2 || m_outputFolder.empty()) return false;
  IO::AtomicFileWriter w((Filesystem::Path(m_outputFolder) / name).string());
  return w.open() && w.write(content) && w.commit();
}

bool ConeBeamCalibration::run(Progress* progress) {
  using ProjectiveGeometry::VisibilityMatrix;
  int const F = m_numFrames;
  int const N = static_cast<int>(m_phantomPoints.size());
  // Every failure is an error line, whatever the debug level: the user must learn why nothing came out.
  auto fail = [&](std::string const& message) {
    Log::log(Log::Error, kCategory, message);
    return false;
  };
  auto info = [&](int level, std::string const& message) {
    if (m_debugLevel >= level) Log::log(Log::Info, kCategory, message);
  };
  if (F < 1) return fail("Cannot run calibration: the projection set has no frames");
  if (N < 1) return fail("Cannot run calibration: the phantom has no beads");
  // More lists than frames are accepted: the loops below stop at F.
  if (static_cast<int>(m_imagePoints.size()) < F)
    return fail(fmt::format("Cannot run calibration: {} point lists for {} frames", m_imagePoints.size(), F));

  // Two steps per frame: one in the loop of first estimates, one in the loop that poses the frames
  // with a common K.
  Progress::Task task(progress, 2 * F, "Calibrating...");
  m_deviceParametersFitted = false;  // set again only by this run's fit
  m_objectPoints.resize(static_cast<std::size_t>(N));
  // V(j, i) is 1 exactly when bead i was observed in frame j. As duplicates are refused below, the
  // number of ones in row j equals the length of x[j].
  VisibilityMatrix V = VisibilityMatrix::Zero(F, N);
  std::vector<bool> accepted(static_cast<std::size_t>(F), false);
  // Must come before x is filled: x[j] has no track ids, so the k-th point of a frame is matched
  // to the k-th visible bead by position alone.
  sortPoints();
  std::vector<std::vector<Eigen::Vector2d>> x(static_cast<std::size_t>(F));
  for (int j = 0; j < F; ++j) {
    for (auto const& p : m_imagePoints[static_cast<std::size_t>(j)]) {
      if (p.trackId < 0)
        return fail(fmt::format("Cannot run calibration: untracked point in frame {} (track id {})", j, p.trackId));
      if (p.trackId >= N) return fail("Number of tracks and object points do not match");
      if (V(j, p.trackId)) return fail(fmt::format("Cannot run calibration: track {} appears twice in frame {}", p.trackId, j));
      V(j, p.trackId) = 1;
      // Mirrors about the centre of the pixel grid: with a width of 1024, column 0 becomes 1023
      // and column 1000 becomes 23.
      double const u = m_flipX ? (m_width - 1) - p.x : p.x;
      double const v = m_flipY ? (m_height - 1) - p.y : p.y;
      x[static_cast<std::size_t>(j)].emplace_back(u, v);
    }
  }
  if (m_debugLevel >= 2) {
    std::string X0, xs;
    for (auto const& p : m_phantomPoints) X0 += matrixText(p.transpose()) + "\n";
    for (auto const& frame : x)
      for (auto const& p : frame) xs += matrixText(p.transpose()) + "\n";
    debugFile("X0.txt", X0);
    debugFile("x.txt", xs);
  }
  // Collects the phantom beads seen in frame j by rising index, the order x[j] must have too. If a
  // frame sees tracks 0, 3 and 5, entry 1 is bead 3 and x[j][1] has to be its observation.
  auto visible = [&](int j) {
    std::vector<Eigen::Vector3d> X;
    for (int i = 0; i < N; ++i)
      if (V(j, i)) X.push_back(m_phantomPoints[static_cast<std::size_t>(i)]);
    return X;
  };

  // With given initial poses the stored intrinsics are the starting K; otherwise the branch below
  // replaces them.
  Eigen::Matrix3d K = m_intrinsics;
  if (!m_hasInitialPoses) {
    m_rotations.assign(static_cast<std::size_t>(F), Eigen::Matrix3d::Identity());
    m_translations.assign(static_cast<std::size_t>(F), Eigen::Vector3d::Zero());
    K.setIdentity();
    std::string kinit;
    // Marks frames whose projection matrix could be estimated and decomposed. It only admits a
    // frame to the second loop; accepted records that the pose found there passed its check.
    std::vector<bool> poseFound(static_cast<std::size_t>(F), false);
    double sum00 = 0, sum11 = 0, sum02 = 0, sum12 = 0;
    int n = 0;
    for (int j = 0; j < F; ++j) {
      task.incrementStep(1);
      if (task.wasCanceled()) return fail("Calibration cancelled");
      std::vector<Eigen::Vector3d> const Xvis = visible(j);
      // A projection matrix has 11 degrees of freedom and each point gives two equations, so five
      // points (10 equations) are too few and six (12) suffice.
      if (Xvis.size() < 6) {
        info(1, fmt::format("Skipping frame {} due to insufficient number of points", j));
        continue;
      }
      double planarity = 0;
      // A failed plane fit counts as planarity 0, so the frame is skipped by the next test.
      // Coplanar points do not determine a general projection matrix.
      if (Geometry::fitPlane(Xvis, nullptr, &planarity) != 0) planarity = 0;
      if (planarity < 1.0) {
        info(1, fmt::format("Skipping frame {} due to planar point configuration (planarity {:g})", j, planarity));
        continue;
      }
      ProjectiveGeometry::Matrix34d P;
      bool ok = ProjectiveGeometry::computeProjectionMatrix(Xvis, x[static_cast<std::size_t>(j)], P);
      if (m_debugLevel >= 2)
        Log::log(Log::Debug, kCategory,
                 fmt::format("Reprojection error for frame {}: {:g}", j,
                             ProjectiveGeometry::computeReprojectionError(P, Xvis, x[static_cast<std::size_t>(j)])));
      if (!ok) {
        info(1, fmt::format("Skipping frame {} due to failure in pose estimation", j));
        continue;
      }
      Eigen::Matrix3d Kj, Rj;
      Eigen::Vector3d tj;
      if (!ProjectiveGeometry::decomposeProjectionMatrix(P, Kj, Rj, tj, true) || Kj(0, 0) < 1e-4) continue;
      m_rotations[static_cast<std::size_t>(j)] = Rj;
      m_translations[static_cast<std::size_t>(j)] = tj;
      poseFound[static_cast<std::size_t>(j)] = true;
      if (m_debugLevel >= 2) {
        for (int k = 0; k < 9; ++k) kinit += fmt::format("{}{:g}", k ? " " : "", Kj(k % 3, k / 3));
        kinit += "\n";
      }
      // Only frames that reach this point enter the averages, so n can be smaller than F.
      sum00 += Kj(0, 0);
      sum11 += Kj(1, 1);
      sum02 += Kj(0, 2);
      sum12 += Kj(1, 2);
      ++n;
    }
    debugFile("Kinit.txt", kinit);
    if (m_useInitialIntrinsics) {
      K = m_initialIntrinsics;
    } else {
      // Without a given K the average below would divide by zero. With one, the run goes on and
      // stops later if no frame could be posed.
      if (n == 0) return fail("Cannot run calibration: no frame has a first pose estimate");
      // Both focal estimates are brought to the x scale before averaging. Means of 5000 and 5202
      // with an aspect ratio of 1.02 give (5000 + 5100) / 2 = 5050, and K(1, 1) becomes 5151.
      double const f = (sum00 / n + sum11 / n / m_aspectRatio) / 2;
      K(0, 0) = f;
      K(1, 1) = m_aspectRatio * f;
      K(0, 2) = sum02 / n;
      K(1, 2) = sum12 / n;
      if (m_principalPointAtCenter) {
        K(0, 2) = m_width * 0.5;
        K(1, 2) = m_height * 0.5;
      }
    }
    info(1, "Initial pose K:\n " + matrixText(K));
    // The starting K is stored, which makes it available as the given K of a later run.
    m_initialIntrinsics = K;
    Eigen::Matrix3d const Kinv = K.inverse();
    std::string pout;
    Eigen::Matrix3d Rprev = Eigen::Matrix3d::Identity();
    for (int j = 0; j < F; ++j) {
      task.incrementStep(1);
      if (task.wasCanceled()) return fail("Calibration cancelled");
      if (!poseFound[static_cast<std::size_t>(j)]) continue;
      auto const& xj = x[static_cast<std::size_t>(j)];
      std::vector<Eigen::Vector2d> normalised;
      // Dropping the third coordinate without a division relies on the last row of K being 0 0 1.
      for (auto const& p : xj) normalised.push_back((Kinv * p.homogeneous()).head<2>());
      std::vector<Eigen::Vector3d> const Xvis = visible(j);
      ProjectiveGeometry::Matrix34d P1, P2;
      bool two = false;
      if (!ProjectiveGeometry::computeProjectionMatrix(Xvis, normalised, P1, P2, two)) {
        info(1, fmt::format("Skipping frame {} due to failure in pose estimation", j));
        continue;
      }
      // Turns a candidate matrix, known only up to scale and sign, into a rigid pose. The sign is
      // chosen for a positive determinant, so U V^T is a proper rotation and the closest one to
      // the left block. Dividing by the largest singular value removes the scale: for C = 2 [R |
      // t] all three are 2 and t comes back. The refinement then works on pixel points with K, not
      // on the normalised ones.
      auto clean = [&](ProjectiveGeometry::Matrix34d& C, Eigen::Matrix3d& R, Eigen::Vector3d& t) {
        if (C.leftCols<3>().determinant() < 0) C = -C;
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(C.leftCols<3>(), Eigen::ComputeFullU | Eigen::ComputeFullV);
        R = svd.matrixU() * svd.matrixV().transpose();
        t = C.col(3) / svd.singularValues().maxCoeff();
        refinePose(Xvis, xj, K, R, t);
      };
      Eigen::Matrix3d R1, R2;
      Eigen::Vector3d t1, t2;
      clean(P1, R1, t1);
      Eigen::Matrix3d R = R1;
      Eigen::Vector3d t = t1;
      // The second candidate is considered only once an earlier frame has been accepted; until
      // then Rprev is exactly the identity and there is nothing to compare with.
      if (two && !Rprev.isIdentity(0)) {
        clean(P2, R2, t2);
        Eigen::Vector3d const d = Rprev.row(2).transpose();
        // Row 2 of a rotation is the viewing axis in object coordinates. The candidate whose axis
        // turns less from the last accepted frame wins, so cosines of 0.80 and 0.99 select the
        // second; a tie keeps the first.
        if (d.dot(R2.row(2).transpose()) > d.dot(R1.row(2).transpose())) {
          R = R2;
          t = t2;
        }
      }
      Eigen::Matrix3d const M = K * R;
      Eigen::Vector3d a = M.determinant() * M.row(2).transpose();
      if (a.squaredNorm() > 0) a.normalize();
      Eigen::Vector3d C = -R.transpose() * t;
      if (C.squaredNorm() > 0) C.normalize();
      if (a.dot(-C) < 0) {
        info(1, fmt::format("Points behind camera in frame {}", j));
        continue;
      }
      m_rotations[static_cast<std::size_t>(j)] = R;
      m_translations[static_cast<std::size_t>(j)] = t;
      Rprev = R;
      accepted[static_cast<std::size_t>(j)] = true;
      if (m_debugLevel >= 2) {
        ProjectiveGeometry::Matrix34d Pj;
        Pj << K * R, K * t;
        pout += matrixText(Pj) + "\n";
      }
    }
    debugFile("P_out.txt", pout);
    if (std::none_of(accepted.begin(), accepted.end(), [](bool b) { return b; }))
      return fail("Cannot run calibration: no frame could be posed");
    // Starts frame j from the pose of a neighbour and refines it on the frame's own points.
    // Marking it accepted lets it serve as the source for the next gap.
    auto repair = [&](int j, int from) {
      info(1, fmt::format("Fixing frame {}", j));
      auto const k = static_cast<std::size_t>(j);
      m_rotations[k] = m_rotations[static_cast<std::size_t>(from)];
      m_translations[k] = m_translations[static_cast<std::size_t>(from)];
      std::vector<Eigen::Vector3d> const Xvis = visible(j);
      refinePose(Xvis, x[k], K, m_rotations[k], m_translations[k]);
      info(1, fmt::format("Reprojection error after nonlinear refinement {}: {:g}", j,
                          ProjectiveGeometry::computeReprojectionError(K, m_rotations[k], m_translations[k], Xvis, x[k])));
      accepted[k] = true;
    };
    // The forward pass leaves open only the frames before the first accepted one, and the backward
    // pass fills those. If only frame 2 of five is accepted, 3 is taken from 2 and 4 from 3, then
    // 1 from 2 and 0 from 1.
    if (F >= 2) {
      for (int j = 1; j < F; ++j)
        if (!accepted[static_cast<std::size_t>(j)] && accepted[static_cast<std::size_t>(j - 1)]) repair(j, j - 1);
      for (int j = F - 2; j >= 0; --j)
        if (!accepted[static_cast<std::size_t>(j)]) repair(j, j + 1);
    }
  } else if (static_cast<int>(m_rotations.size()) != F || static_cast<int>(m_translations.size()) != F) {
    return fail("Cannot run calibration: the initial poses do not match the frame count");
  }

  // The adjustment starts from the nominal phantom, so the first history entry measures poses and
  // K against undisturbed beads.
  m_objectPoints = m_phantomPoints;
  double const e0 = ProjectiveGeometry::computeReprojectionError(K, m_rotations, m_translations, m_objectPoints, x, V);
  info(0, fmt::format("Initial reprojection error: {:g}", e0));
  m_errorHistory.push_back(e0);

  // Scales the focal length to 10 for the solver. A focal length of 5000 gives s = 500, and with c
  // at 512 a pixel at 1012 becomes 1.
  double const s = K(0, 0) / 10;
  // Written as a negation so that NaN is caught as well; s is a divisor in the lines below.
  if (!(s > 0) || !std::isfinite(s)) return fail("Cannot run calibration: the focal length estimate is not positive");
  Eigen::Vector2d const c(K(0, 2), K(1, 2));
  for (auto& frame : x)
    for (auto& p : frame) p = (p - c) / s;
  K.topRows<2>() /= s;
  K(0, 2) = K(1, 2) = 0;
  K(2, 2) /= s;
  // The first two columns and K(2,2) were divided; K(2,2) stays out of the camera model and is restored below.
  task = Progress::Task();

  BundleAdjustmentCommon<6, 3, 3> ba;
  ba.aspectRatio = m_aspectRatio;
  ba.verbosity = m_debugLevel;
  ba.init(F, N);
  ba.optimizePoints = m_optimizePoints;
  int const status = ba.run(K, m_rotations, m_translations, m_objectPoints, x, V, 200, 1e-10, 1e-10, 1e-10, 1e-10,
                            progress);

  // The solver may have moved the principal point away from zero. An offset of 0.02 with s = 500
  // and c = 512 gives 512 + 10 = 522 pixels.
  Eigen::Vector2d const pp(K(0, 2), K(1, 2));
  K(0, 0) *= s;
  K(0, 1) *= s;
  K(1, 1) *= s;
  K(1, 0) *= s;
  K(2, 0) *= s;
  K(2, 1) *= s;
  K(2, 2) *= s;
  K(0, 2) = c.x() + s * pp.x();
  K(1, 2) = c.y() + s * pp.y();
  // The observations return to pixels along with K, so the optimized error has the same unit as
  // the initial one.
  for (auto& frame : x)
    for (auto& p : frame) p = c + s * p;
  // Stored before the status is examined, so a failed or cancelled adjustment also leaves
  // intrinsics in pixel units.
  m_intrinsics = K;
  if (status == -1) return fail("Bundle adjustment failed");
  if (status == BundleAdjustmentCommon<6, 3, 3>::kCancelled) return fail("Calibration cancelled");

  info(1, "K: " + matrixText(K));
  double const e1 = ProjectiveGeometry::computeReprojectionError(K, m_rotations, m_translations, m_objectPoints, x, V);
  info(0, fmt::format("Optimized reprojection error: {:g}", e1));
  m_errorHistory.push_back(e1);
  m_meanReprojectionError = e1;

  // Bits 0..13: the selected device quantities (all without a selection); then x, y, z of every bead.
  auto deviceMask = [&](bool points) {
    // A selection whose size is not 14 is ignored and all device quantities are free. With two
    // beads the mask has 20 entries, and 14 to 19 are set only when the points may move.
    std::vector<bool> mask(static_cast<std::size_t>(14 + 3 * N), false);
    bool const selected = m_useDeviceParameterSelection && m_deviceParameterSelection.size() == 14;
    for (std::size_t k = 0; k < 14; ++k) mask[k] = selected ? bool(m_deviceParameterSelection[k]) : true;
    if (points)
      for (std::size_t k = 14; k < mask.size(); ++k) mask[k] = true;
    return mask;
  };
  // The model fit that replaces the poses precedes the alignment, because transformResults() then
  // derives the poses from the fitted model. A fit that only describes the result comes after it
  // and so sees the aligned poses.
  if (m_optimizeDeviceParameters) {
    if (!optimizeDeviceParameters(deviceMask(m_optimizePoints), true, true))
      return fail("Device parameter optimization failed");
  }
  if (m_optimizePoints && m_alignResults && !alignResults()) return fail("Result alignment failed");
  if (!m_optimizeDeviceParameters && m_fitDeviceParameters) {
    if (!optimizeDeviceParameters(deviceMask(false), true, false)) return fail("Device parameter fitting failed");
  }
  applyGeometry();
  return true;
}

// Brings the estimate back to the position, orientation and size of the phantom, which the bundle
// adjustment does not hold when the points are free.
bool ConeBeamCalibration::alignResults() {
  std::size_t const N = m_phantomPoints.size();
  // A similarity needs three points, and the estimate must have one per phantom bead.
  if (N < 3 || m_objectPoints.size() < N) {
    Log::log(Log::Error, kCategory, "Alignment needs at least three beads and one estimate per bead");
    return false;
  }
  Eigen::Matrix3Xd source(3, static_cast<Eigen::Index>(N)), destination(3, static_cast<Eigen::Index>(N));
  for (std::size_t k = 0; k < N; ++k) {
    source.col(static_cast<Eigen::Index>(k)) = m_phantomPoints[k];
    destination.col(static_cast<Eigen::Index>(k)) = m_objectPoints[k];
  }
  // T maps phantom beads onto the estimated ones; transformResults() therefore applies its inverse
  // to the points.
  Eigen::Matrix4d const T = Eigen::umeyama(source, destination, true);
  if (!transformResults(T)) return false;
  if (m_debugLevel >= 1) {
    double error = 0;
    for (std::size_t k = 0; k < N; ++k) error += (m_objectPoints[k] - m_phantomPoints[k]).norm();
    // The determinant of a scaled rotation is the scale cubed: 1.061208 gives 1.02.
    Log::log(Log::Info, kCategory, fmt::format("Alignment scale: {:g}", std::cbrt(T.topLeftCorner<3, 3>().determinant())));
    Log::log(Log::Info, kCategory, fmt::format("Alignment error: {:g}", error / static_cast<double>(N)));
  }
  return true;
}

// Poses are multiplied by T and points by its inverse, so the two cancel in each projection. T
// must be a similarity, since a single scale is taken from it.
bool ConeBeamCalibration::transformResults(Eigen::Matrix4d const& T) {
  // Every result is computed first and stored only when all frames have one: a frame whose matrix does not
  // decompose would otherwise keep its old pose beside moved points and poses.
  auto refuse = [](std::vector<int> const& frames) {
    std::string list;
    for (int f : frames) list += (list.empty() ? "" : ", ") + std::to_string(f);
    Log::log(Log::Error, kCategory,
             fmt::format("Alignment refused: the matrix of frame {} does not decompose; the results are unchanged", list));
    return false;
  };
  if (!T.allFinite()) {
    Log::log(Log::Error, kCategory, "Alignment gives no usable transformation");
    return false;
  }
  Eigen::Matrix4d const Tinv = T.inverse();
  std::vector<Eigen::Matrix3d> rotations = m_rotations;
  std::vector<Eigen::Vector3d> translations = m_translations;
  std::vector<int> failed;
  if (m_optimizeDeviceParameters) {
    // The poses come from the device model: move its iso transform and scale its object-side distances, so
    // that the model's projections of the moved points stay where they were.
    Eigen::Matrix3d Q, S;
    Eigen::Affine3d(T).computeRotationScaling(&Q, &S);
    double const scale = S(0, 0);
    if (!(scale > 0) || !std::isfinite(scale)) {
      Log::log(Log::Error, kCategory, "Alignment gives no usable scale");
      return false;
    }
    // Tr is T with its scale taken out in front: T X = scale * (Q X + t / scale). The common
    // factor moves into the distances of the model, which is why the offsets, the source distance
    // and the detector offset are divided by it. A scale of 1.02 turns a source distance of 765
    // into 750.
    Eigen::Matrix4d Tr = Eigen::Matrix4d::Identity();
    Tr.topLeftCorner<3, 3>() = Q;
    Tr.topRightCorner<3, 1>() = T.topRightCorner<3, 1>() / scale;
    Vision::DeviceParameters p = m_deviceParameters;
    p.reconOffsetX /= scale;
    p.reconOffsetY /= scale;
    p.reconOffsetZ /= scale;
    Eigen::Matrix4d const E = Vision::isoTransform(p) * Tr;
    Eigen::Vector3d translation, angles;
    Pose::matToEuler(E, translation, angles);
    p.reconRotX = angles.x();
    p.reconRotY = angles.y();
    p.angleStart = angles.z();
    // The iso transform is [R | R t]: its offsets are R^T times its translation column.
    Eigen::Vector3d const offsets = E.topLeftCorner<3, 3>().transpose() * E.topRightCorner<3, 1>();
    p.reconOffsetX = offsets.x();
    p.reconOffsetY = offsets.y();
    p.reconOffsetZ = offsets.z();
    p.sourcePatDistance /= scale;
    p.detOffsetX /= scale;
    // The intrinsics of the model are the mean over the frames, as the device fit leaves them.
    Eigen::Matrix3d meanK = Eigen::Matrix3d::Zero();
    int frames = 0;
    for (std::size_t j = 0; j < rotations.size() && j < translations.size(); ++j) {
      Vision::Matrix34d P;
      Vision::computeDeviceProjectionMatrices(static_cast<int>(j), p, m_width, m_height, P);
      Eigen::Matrix3d K, R;
      Eigen::Vector3d t;
      if (!ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true)) {
        failed.push_back(static_cast<int>(j));
        continue;
      }
      rotations[j] = R;
      translations[j] = t;
      meanK += K;
      ++frames;
    }
    // Checked before the first member is written, so a refusal leaves the device parameters and
    // intrinsics as they were.
    if (!failed.empty()) return refuse(failed);
    m_deviceParameters = p;
    if (frames > 0) m_intrinsics = meanK / frames;
  } else {
    for (std::size_t j = 0; j < rotations.size() && j < translations.size(); ++j) {
      ProjectiveGeometry::Matrix34d Rt;
      Rt << rotations[j], translations[j];
      ProjectiveGeometry::Matrix34d const P = Rt * T;
      Eigen::Matrix3d Kd, R;
      Eigen::Vector3d t;
      // The scale of the similarity sits in Kd (a multiple of the identity); a point keeps its pixel.
      if (!ProjectiveGeometry::decomposeProjectionMatrix(P, Kd, R, t, true)) {
        failed.push_back(static_cast<int>(j));
        continue;
      }
      rotations[j] = R;
      translations[j] = t;
    }
    if (!failed.empty()) return refuse(failed);
  }
  for (auto& X : m_objectPoints) X = (Tinv * X.homogeneous()).head<3>();
  m_rotations = std::move(rotations);
  m_translations = std::move(translations);
  return true;
}

}  // namespace Tessarin::CT
