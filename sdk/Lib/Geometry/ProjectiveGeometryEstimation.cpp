/*
 * Estimates cameras from paired world and image points and measures how well a camera fits such
 * pairs. Without intrinsics, the pairs are normalised, stacked into a homogeneous linear system
 * and solved by SVD; with normalised camera coordinates, OpenCV's PnP solver supplies up to two
 * poses. The error functions build P from K, R and t where needed and average the pixel distances
 * given by project. The estimators reject unequal point counts, whereas the error functions use
 * just the part that both lists cover.
 */
#include "Lib/Geometry/ProjectiveGeometry.h"

#include <Eigen/Dense>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>

namespace Tessarin::ProjectiveGeometry {

namespace {

// Hartley normalisation: centroid to the origin, mean distance sqrt(dim).
template <int D>
Eigen::Matrix<double, D + 1, D + 1> normalisation(std::vector<Eigen::Matrix<double, D, 1>> const& pts) {
  // Needs at least one point, since the mean divides by the count; the caller has already asked
  // for six.
  Eigen::Matrix<double, D, 1> mean = Eigen::Matrix<double, D, 1>::Zero();
  for (auto const& p : pts) mean += p;
  mean /= static_cast<double>(pts.size());
  double dist = 0;
  for (auto const& p : pts) dist += (p - mean).norm();
  dist /= static_cast<double>(pts.size());
  // If all points coincide the distance is zero, and a scale of 1 avoids dividing by it. In 2-D a
  // mean distance of 10 gives s = 1.414 / 10, about 0.141.
  double const s = dist > 0 ? std::sqrt(static_cast<double>(D)) / dist : 1.0;
  Eigen::Matrix<double, D + 1, D + 1> T = Eigen::Matrix<double, D + 1, D + 1>::Identity();
  T.template topLeftCorner<D, D>() *= s;
  // The shift is scaled as well because T maps p to s * p - s * mean.
  T.template topRightCorner<D, 1>() = -s * mean;
  return T;
}

}  // namespace

bool computeProjectionMatrix(std::vector<Eigen::Vector3d> const& X, std::vector<Eigen::Vector2d> const& x,
                             Matrix34d& P) {
  std::size_t const n = X.size();
  if (n < 6 || x.size() != n) return false;
  Eigen::Matrix4d const TX = normalisation<3>(X);
  Eigen::Matrix3d const Tx = normalisation<2>(x);
  Eigen::MatrixXd A(2 * n, 12);
  for (std::size_t i = 0; i < n; ++i) {
    Eigen::Vector4d const Xh = TX * X[i].homogeneous();
    Eigen::Vector3d const xh = Tx * x[i].homogeneous();
    auto const r = static_cast<Eigen::Index>(2 * i);
    // With rows p1, p2, p3 of the matrix, x = (p1 X) / (p3 X) becomes p1 X - x * p3 X = 0, which
    // is linear in the twelve entries. The second row does the same for y. Both transforms keep
    // the last homogeneous coordinate at 1, so no further factor appears.
    A.row(r) << Xh.transpose(), Eigen::RowVector4d::Zero(), -xh.x() * Xh.transpose();
    A.row(r + 1) << Eigen::RowVector4d::Zero(), Xh.transpose(), -xh.y() * Xh.transpose();
  }
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  Eigen::VectorXd const s = svd.singularValues();
  // A rank below 11 leaves the matrix undetermined.
  if (!(s(10) > 1e-12 * s(0))) return false;
  // The right singular vector of the smallest singular value minimises |A v| over unit vectors,
  // which excludes the useless solution v = 0.
  Eigen::VectorXd const v = svd.matrixV().col(11);
  Matrix34d Pn;
  Pn << v.segment<4>(0).transpose(), v.segment<4>(4).transpose(), v.segment<4>(8).transpose();
  // Undoes the normalisation: Pn maps TX * X to Tx * x, so the inverse of Tx goes on the left and
  // TX on the right.
  Matrix34d result = Tx.inverse() * Pn * TX;
  double const norm = result.norm();
  if (!(norm > 0) || !result.allFinite()) return false;
  result /= norm;
  // The world origin of a calibration phantom lies in front of the camera: positive depth of the centroid.
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (auto const& p : X) centroid += p;
  centroid /= static_cast<double>(n);
  double const depth = (result * centroid.homogeneous())(2) * result.leftCols<3>().determinant();
  if (depth < 0) result = -result;
  P = result;
  return true;
}

bool computeProjectionMatrix(std::vector<Eigen::Vector3d> const& X, std::vector<Eigen::Vector2d> const& x,
                             Matrix34d& P1, Matrix34d& P2, bool& twoSolutions) {
  // Cleared before the first return, so the flag never claims a second pose after a failure up to
  // the solver call.
  twoSolutions = false;
  std::size_t const n = X.size();
  if (n < 4 || x.size() != n) return false;
  std::vector<cv::Point3d> object(n);
  std::vector<cv::Point2d> image(n);
  for (std::size_t i = 0; i < n; ++i) {
    object[i] = cv::Point3d(X[i].x(), X[i].y(), X[i].z());
    image[i] = cv::Point2d(x[i].x(), x[i].y());
  }
  std::vector<cv::Mat> rvecs, tvecs;
  int found = 0;
  try {
    // The image points already have K removed, hence the identity camera matrix and no distortion.
    found = cv::solvePnPGeneric(object, image, cv::Mat::eye(3, 3, CV_64F), cv::noArray(), rvecs, tvecs, false,
                                cv::SOLVEPNP_SQPNP);
  } catch (cv::Exception const&) {
    return false;
  }
  if (found < 1) return false;
  auto toMatrix = [](cv::Mat const& rvec, cv::Mat const& tvec) {
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    Matrix34d P;
    for (int r = 0; r < 3; ++r) {
      // The at<double> access reads the stored bytes without conversion, so the matrices must hold
      // doubles.
      for (int c = 0; c < 3; ++c) P(r, c) = R.at<double>(r, c);
      P(r, 3) = tvec.at<double>(r);
    }
    return P;
  };
  P1 = toMatrix(rvecs[0], tvecs[0]);
  // Only the first two candidates are passed on. P2 is left untouched when there is just one.
  if (found > 1) {
    P2 = toMatrix(rvecs[1], tvecs[1]);
    twoSolutions = true;
  }
  return P1.allFinite();
}

double computeReprojectionError(Matrix34d const& P, std::vector<Eigen::Vector3d> const& X,
                                std::vector<Eigen::Vector2d> const& x) {
  // Surplus entries in the longer list are ignored.
  std::size_t const n = std::min(X.size(), x.size());
  if (n == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += (project(P, X[i]) - x[i]).norm();
  return sum / static_cast<double>(n);
}

double computeReprojectionError(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R, Eigen::Vector3d const& t,
                                std::vector<Eigen::Vector3d> const& X, std::vector<Eigen::Vector2d> const& x) {
  Matrix34d P;
  // Multiplying K into both parts gives K [R | t], so the matrix overload can do the rest.
  P << K * R, K * t;
  return computeReprojectionError(P, X, x);
}

double computeReprojectionError(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                                std::vector<Eigen::Vector3d> const& t, std::vector<Eigen::Vector3d> const& X,
                                std::vector<std::vector<Eigen::Vector2d>> const& x,
                                VisibilityMatrix const& visibility) {
  double sum = 0;
  std::size_t count = 0;
  // Limits the loop to frames that have a visibility row, a rotation, a translation and a point
  // list.
  Eigen::Index const frames = std::min<Eigen::Index>(
      visibility.rows(), static_cast<Eigen::Index>(std::min({R.size(), t.size(), x.size()})));
  Eigen::Index const points = std::min<Eigen::Index>(visibility.cols(), static_cast<Eigen::Index>(X.size()));
  for (Eigen::Index j = 0; j < frames; ++j) {
    Matrix34d P;
    P << K * R[static_cast<std::size_t>(j)], K * t[static_cast<std::size_t>(j)];
    auto const& obs = x[static_cast<std::size_t>(j)];
    std::size_t r = 0;
    for (Eigen::Index i = 0; i < points && r < obs.size(); ++i) {
      // A hidden point does not advance r. With visibility 1, 0, 1 the first observation pairs
      // with point 0 and the second with point 2.
      if (visibility(j, i) != 1) continue;
      sum += (project(P, X[static_cast<std::size_t>(i)]) - obs[r]).norm();
      ++r;
      ++count;
    }
  }
  // Each observation has equal weight, so a frame with many points counts for more than one with
  // few.
  return count ? sum / static_cast<double>(count) : 0.0;
}

}  // namespace Tessarin::ProjectiveGeometry
