/*
 * Bridges Eigen types to OpenCV's projection and camera calibration. Both functions copy their
 * input into OpenCV containers, make one library call and copy the result back, keeping no state
 * between calls. Projection runs in double precision, while calibration passes its points as
 * floats. In calibrateCamera K is both input and result, whereas distCoeffs is result only.
 */
#include "calibration/simulation/ConeBeamCalibrationUtils.h"

#include "Core/Log.h"
#include "Lib/Image.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cfloat>
#include <sstream>

namespace Tessarin::CT::ConeBeamCalibrationUtils {

namespace {

// Copied by element because Eigen stores columns first by default and cv::Mat rows first; a raw
// memory copy would transpose the matrix.
cv::Mat toCv(Eigen::Matrix3d const& m) {
  cv::Mat out(3, 3, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at<double>(r, c) = m(r, c);
  return out;
}

// Needs a CV_64F matrix, since at<double> reinterprets the stored bytes and does not convert.
Eigen::Matrix3d toEigen(cv::Mat const& m) {
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out(r, c) = m.at<double>(r, c);
  return out;
}

}  // namespace

std::vector<Eigen::Vector2d> projectAndDistortPoints(Eigen::Matrix3d const& K, Eigen::Matrix3d const& R,
                                                     Eigen::Vector3d const& t,
                                                     std::vector<Eigen::Vector3d> const& points,
                                                     DistortionCoefficients const& distCoeffs) {
  cv::Mat rvec;
  // projectPoints takes the rotation as a Rodrigues vector, not as a matrix.
  cv::Rodrigues(toCv(R), rvec);
  cv::Vec3d const tvec(t.x(), t.y(), t.z());
  cv::Mat coefficients(5, 1, CV_64F);
  for (int k = 0; k < 5; ++k) coefficients.at<double>(k) = distCoeffs[static_cast<std::size_t>(k)];
  std::vector<cv::Point3d> in;
  in.reserve(points.size());
  for (auto const& p : points) in.emplace_back(p.x(), p.y(), p.z());
  std::vector<cv::Point2d> out;
  // An empty point list bypasses OpenCV and returns an empty result.
  if (!in.empty()) cv::projectPoints(in, rvec, tvec, toCv(K), coefficients, out, cv::noArray(), 0);
  std::vector<Eigen::Vector2d> result;
  result.reserve(out.size());
  for (auto const& p : out) result.emplace_back(p.x, p.y);
  return result;
}

double calibrateCamera(Image const& image, std::vector<std::vector<Eigen::Vector3d>> const& objectPoints,
                       std::vector<std::vector<Eigen::Vector2d>> const& imagePoints,
                       DistortionCoefficients& distCoeffs, Eigen::Matrix3d& K, std::vector<Eigen::Matrix3d>& rotations,
                       std::vector<Eigen::Vector3d>& translations, CalibrationSettings const& settings) {
  cv::Mat camera = toCv(K);
  cv::Mat distortion = cv::Mat::zeros(5, 1, CV_64F);
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  if (settings.rotateObjectPoints) {
    double const e = DBL_EPSILON;  // stands for cos 90°
    // Maps (x, y, z) to (x, -z, y) up to epsilon: (1, 2, 3) becomes (1, -3, 2). Points in the
    // plane y = 0 thus end up at z = 0.
    T << 1, 0, 0, 0, e, -1, 0, 1, e;
  }
  std::vector<std::vector<cv::Point3f>> objects(objectPoints.size());
  for (std::size_t v = 0; v < objectPoints.size(); ++v)
    for (auto const& p : objectPoints[v]) {
      Eigen::Vector3d const q = T * p;
      objects[v].emplace_back(static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    }
  std::vector<std::vector<cv::Point2f>> images(imagePoints.size());
  for (std::size_t v = 0; v < imagePoints.size(); ++v)
    for (auto const& p : imagePoints[v]) images[v].emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()));

  // The fixed ratio is read from the passed K, so its diagonal matters even without
  // useIntrinsicGuess.
  int flags = cv::CALIB_FIX_ASPECT_RATIO;
  // OpenCV finds its own start value only for planar points at z = 0; other point sets need the
  // guess.
  if (settings.useIntrinsicGuess) flags |= cv::CALIB_USE_INTRINSIC_GUESS;
  if (settings.fixFocalLength) flags |= cv::CALIB_FIX_FOCAL_LENGTH;
  if (!settings.estimateDistortion)
    flags |= cv::CALIB_ZERO_TANGENT_DIST | cv::CALIB_FIX_K1 | cv::CALIB_FIX_K2 | cv::CALIB_FIX_K3;
  cv::TermCriteria const criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100000, DBL_EPSILON);
  std::vector<cv::Mat> rvecs, tvecs;
  double const rms = cv::calibrateCamera(objects, images, cv::Size(image.width(), image.height()), camera, distortion,
                                         rvecs, tvecs, flags, criteria);
  std::ostringstream s;
  s << "Cone beam calibration error: " << rms;
  Log::log(Log::Debug, "CT.Calibration.Utils", s.str());

  K = toEigen(camera);
  rotations.resize(rvecs.size());
  translations.resize(tvecs.size());
  for (std::size_t v = 0; v < rvecs.size(); ++v) {
    cv::Mat R;
    cv::Rodrigues(rvecs[v], R);
    // OpenCV's rotation R applies to T p. Since R (T p) = (R T) p, the product fits the points as
    // passed, and the translation stays unchanged.
    rotations[v] = toEigen(R) * T;
    cv::Mat tv;
    tvecs[v].convertTo(tv, CV_64F);
    translations[v] = Eigen::Vector3d(tv.at<double>(0), tv.at<double>(1), tv.at<double>(2));
  }
  for (int k = 0; k < 5; ++k) distCoeffs[static_cast<std::size_t>(k)] = distortion.at<double>(k);
  return rms;
}

}  // namespace Tessarin::CT::ConeBeamCalibrationUtils
