// Fit of the C-arm device model to the calibration's bead observations: the residual is the pixel difference
// between the model's projection of every visible object point and its observed bead centre (frames outer,
// points inner). A rigid stage on the six iso-transform quantities comes first, then every quantity the mask
// frees. Tests: tests/calibration/DeviceParametersFitTest.cpp.
#include "calibration/geometric/ConeBeamCalibration.h"

#include "Core/Log.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "calibration/geometric/LevenbergMarquardt.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Tessarin::CT {

namespace {

// Device quantities fill the front of each mask; bead coordinates follow from this index on.
constexpr int kDeviceBits = 14;
// One absolute step serves distances, angles and bead coordinates alike.
constexpr double kStep = 1e-4;

using Args = ConeBeamCalibration::DeviceParametersOptimizationArguments;

// The quantity of device bit k (the solver's order).
double& quantity(Vision::DeviceParameters& p, int k) {
  // This order gives each mask bit its meaning. Cases 8 to 13 have to stay the six iso-transform
  // quantities, because the rigid stage addresses them as one block, and bits 3, 4 and 7 are used
  // by number in optimizeDeviceParameters().
  switch (k) {
    case 0: return p.sourceDetDistance;
    case 1: return p.angleTilt;
    case 2: return p.angleRange;
    case 3: return p.detOffsetX;
    case 4: return p.detRotation;
    case 5: return p.detShearX;
    case 6: return p.detShearY;
    case 7: return p.sourcePatDistance;
    case 8: return p.angleStart;
    case 9: return p.reconOffsetX;
    case 10: return p.reconOffsetY;
    case 11: return p.reconOffsetZ;
    case 12: return p.reconRotX;
    default: return p.reconRotY;
  }
}

// Distances are taken as absolute values: the solver may cross zero, the model may not.
double unpack(int k, double v) { return (k == 0 || k == 7) ? std::abs(v) : v; }

// Writes the free entries of x into p and points; returns the number of entries used.
Eigen::Index unpackVector(Eigen::VectorXd const& x, std::vector<bool> const& mask, Vision::DeviceParameters& p,
                          std::vector<Eigen::Vector3d>* points) {
  // x holds free entries only, so n advances only on set bits. With just bits 0 and 8 set, x[0]
  // goes to sourceDetDistance and x[1] to angleStart; the other quantities keep the values p came
  // with.
  Eigen::Index n = 0;
  for (int k = 0; k < kDeviceBits && k < static_cast<int>(mask.size()); ++k)
    if (mask[static_cast<std::size_t>(k)] && n < x.size()) quantity(p, k) = unpack(k, x[n++]);
  if (!points) return n;
  for (std::size_t l = 0; l < points->size(); ++l)
    for (int c = 0; c < 3; ++c) {
      // Coordinate c of point l: y of point 2 is bit 14 + 6 + 1 = 21.
      std::size_t const bit = kDeviceBits + 3 * l + static_cast<std::size_t>(c);
      if (bit < mask.size() && mask[bit] && n < x.size()) (*points)[l][c] = x[n++];
    }
  return n;
}

// Going through the rotation matrix and back keeps the rotation but expresses it in the angles
// matToEuler() returns, whatever turns the solver has accumulated.
void normaliseAngles(Vision::DeviceParameters& p) {
  Eigen::Vector3d const a =
      Pose::matToEuler(Pose::eulerToMat(Eigen::Vector3d(p.reconRotX, p.reconRotY, p.angleStart)));
  p.reconRotX = a[0];
  p.reconRotY = a[1];
  p.angleStart = a[2];
}

// The model in the form of a calibration: one pose per frame but a single K, averaged over the
// frames.
struct DeviceMatrices {
  Eigen::Matrix3d meanK = Eigen::Matrix3d::Zero();
  std::vector<Eigen::Matrix3d> R;
  std::vector<Eigen::Vector3d> t;
};

DeviceMatrices deviceMatrices(Vision::DeviceParameters const& p, int frames, int width, int height) {
  DeviceMatrices out;
  out.R.resize(static_cast<std::size_t>(frames));
  out.t.resize(static_cast<std::size_t>(frames));
  for (int j = 0; j < frames; ++j) {
    Vision::Matrix34d P;
    Vision::computeDeviceProjectionMatrices(j, p, width, height, P);
    Eigen::Matrix3d K;
    ProjectiveGeometry::decomposeProjectionMatrix(P, K, out.R[static_cast<std::size_t>(j)],
                                                  out.t[static_cast<std::size_t>(j)], true);
    out.meanK += K;
  }
  if (frames > 0) out.meanK /= frames;
  return out;
}

// Measures with the mean K, whereas the solver's residuals use each frame's own projection matrix,
// so the two can differ if K varies between frames.
double deviceError(DeviceMatrices const& m, Args const& a) {
  return ProjectiveGeometry::computeReprojectionError(m.meanK, m.R, m.t, a.objectPoints, a.imagePoints,
                                                      a.visibility);
}

std::string parameterReport(Vision::DeviceParameters const& p) {
  std::ostringstream s;
  s << "SrcPatDist " << p.sourcePatDistance << "\nSrcDetDist " << p.sourceDetDistance << "\nTilt " << p.angleTilt
    << "\nAngleRange " << p.angleRange << "\nDetOffsetX " << p.detOffsetX << "\nDetRotation " << p.detRotation
    << "\nDetShearX " << p.detShearX << "\nDetShearY " << p.detShearY << "\nAngleStart " << p.angleStart
    << "\nReconOffsetX " << p.reconOffsetX << "\nReconOffsetY " << p.reconOffsetY << "\nReconOffsetZ "
    << p.reconOffsetZ << "\nReconRotX " << p.reconRotX << "\nReconRotY " << p.reconRotY;
  return s.str();
}

std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

}  // namespace

// Works on copies of the parameters and points in a, so fixed entries come from there and repeated
// calls do not affect each other.
void ConeBeamCalibration::computeDeviceParametersEps(Eigen::VectorXd const& x,
                                                     DeviceParametersOptimizationArguments const& a,
                                                     Eigen::VectorXd& eps) {
  Vision::DeviceParameters p = a.parameters;
  std::vector<Eigen::Vector3d> X = a.objectPoints;
  unpackVector(x, a.mask, p, &X);
  if (X.empty()) return;
  Eigen::Index i = 0;
  // Frames beyond the observed ones or the visibility rows have nothing to compare with.
  int const frames = std::min<int>({p.numFrames, static_cast<int>(a.imagePoints.size()),
                                    static_cast<int>(a.visibility.rows())});
  int const points = std::min<int>(static_cast<int>(X.size()), static_cast<int>(a.visibility.cols()));
  for (int j = 0; j < frames; ++j) {
    Vision::Matrix34d P;
    Vision::computeDeviceProjectionMatrices(j, p, a.width, a.height, P);
    auto const& observed = a.imagePoints[static_cast<std::size_t>(j)];
    // observed holds only the visible points, without ids, so r counts along the set visibility
    // entries of the row. This needs the observations in rising track order.
    std::size_t r = 0;
    for (int l = 0; l < points; ++l) {
      if (!a.visibility(j, l)) continue;
      // Stops before reading past the observations or writing past eps.
      if (r >= observed.size() || i + 1 >= eps.size()) return;
      Eigen::Vector3d const q = P * X[static_cast<std::size_t>(l)].homogeneous();
      // For q = (1024, 512, 2) the model pixel is (512, 256); an observation at (511, 256.5) gives
      // the residuals 1 and -0.5.
      eps[i] = q.x() / q.z() - observed[r].x();
      eps[i + 1] = q.y() / q.z() - observed[r].y();
      i += 2;
      ++r;
    }
  }
}

void ConeBeamCalibration::computeDeviceParametersJ(Eigen::VectorXd const& x,
                                                   DeviceParametersOptimizationArguments const& a,
                                                   Eigen::MatrixXd& J) {
  // Both buffers start at zero, so a residual that the evaluation does not write gets a zero
  // derivative.
  Eigen::VectorXd forward = Eigen::VectorXd::Zero(J.rows());
  Eigen::VectorXd backward = Eigen::VectorXd::Zero(J.rows());
  Eigen::VectorXd y = x;
  // Central differences: residuals of 3.0002 and 2.9998 at the two shifted positions give 0.0004 /
  // 0.0002 = 2. Each free entry costs two evaluations over all frames, so freeing the beads makes
  // this much slower.
  for (Eigen::Index i = 0; i < x.size() && i < J.cols(); ++i) {
    y[i] = x[i] + kStep;
    computeDeviceParametersEps(y, a, forward);
    y[i] = x[i] - kStep;
    computeDeviceParametersEps(y, a, backward);
    // Restored before the next column, which would otherwise be taken at a shifted point.
    y[i] = x[i];
    J.col(i) = (forward - backward) / (2 * kStep);
  }
}

// Fits in two stages, rigid and then masked, on local copies. initializeFromMatrices derives the
// starting model from the current K and poses instead of the stored parameters; replaceMatrices
// overwrites K and poses with those of the fitted model. The mask must cover 14 device bits plus
// three per object point.
bool ConeBeamCalibration::optimizeDeviceParameters(std::vector<bool> const& mask, bool initializeFromMatrices,
                                                   bool replaceMatrices) {
  std::size_t const N = m_objectPoints.size();
  if (mask.size() != kDeviceBits + 3 * N) {
    Log::log(Log::Error, kCategory, "Invalid paramMask");
    return false;
  }
  int const F = static_cast<int>(m_rotations.size());
  if (F < 1 || static_cast<int>(m_translations.size()) != F) {
    Log::log(Log::Error, kCategory, "Device parameter fit needs one pose per frame");
    return false;
  }

  DeviceParametersOptimizationArguments args;
  args.mask = mask;
  args.width = m_width;
  args.height = m_height;
  args.objectPoints = m_objectPoints;
  args.visibility.setZero(F, static_cast<Eigen::Index>(N));
  args.imagePoints.resize(static_cast<std::size_t>(F));
  // Puts the points in the order that the residual function's counting relies on.
  sortPoints();
  std::size_t M = 0;
  for (int j = 0; j < F && j < static_cast<int>(m_imagePoints.size()); ++j) {
    for (auto const& p : m_imagePoints[static_cast<std::size_t>(j)]) {
      // Untracked points belong to no object point.
      if (p.trackId < 0) continue;
      // run() already refuses such tracks; here they are skipped and the fit continues with the
      // rest.
      if (static_cast<std::size_t>(p.trackId) >= N) {
        if (m_debugLevel >= 0) Log::log(Log::Info, kCategory, "Number of tracks and object points do not match");
        continue;
      }
      if (args.visibility(j, p.trackId)) continue;  // one observation per track and frame
      args.imagePoints[static_cast<std::size_t>(j)].emplace_back(p.x, p.y);
      args.visibility(j, p.trackId) = 1;
      ++M;
    }
  }
  if (M == 0) {
    Log::log(Log::Error, kCategory, "Device parameter fit: no observation of any object point");
    return false;
  }
  // Each observation contributes an x and a y residual.
  int const residuals = static_cast<int>(2 * M);

  // An alias into args: changes made through it below are what the solver and deviceError() see.
  Vision::DeviceParameters& parameters = args.parameters;
  if (initializeFromMatrices) {
    std::vector<Vision::Matrix34d> P(static_cast<std::size_t>(F));
    for (int j = 0; j < F; ++j)
      P[static_cast<std::size_t>(j)] << m_intrinsics * m_rotations[static_cast<std::size_t>(j)],
          m_intrinsics * m_translations[static_cast<std::size_t>(j)];
    // The source circle members are passed for output here, ahead of the fit itself.
    if (!Vision::extractDeviceParametersFromProjectionMatrices(P, m_width, m_height, m_pixelSize, parameters,
                                                               &m_sourceCircleCenter, &m_sourceCircleRadius,
                                                               &m_sourceCircleRotation)) {
      Log::log(Log::Error, kCategory, "Device parameters could not be extracted from the projection matrices");
      return false;
    }
    parameters.reconSize = 180;
    // A quantity the mask keeps fixed would otherwise stay at whatever the extraction produced.
    if (!mask[3]) parameters.detOffsetX = 0;
    if (!mask[4]) parameters.detRotation = 0;
    // The iso transform starts at the identity and is found by the rigid stage.
    parameters.angleStart = parameters.reconOffsetX = parameters.reconOffsetY = parameters.reconOffsetZ = 0;
    parameters.reconRotX = parameters.reconRotY = 0;
  } else {
    parameters = m_deviceParameters;
    // numFrames limits the frames the residual function visits, so it has to match the number of
    // poses.
    if (parameters.numFrames != F) {
      Log::log(Log::Error, kCategory,
               fmt::format("Device parameters describe {} frames, the calibration has {}", parameters.numFrames, F));
      return false;
    }
  }
  // A positive fixed distance overrides the mask. Only args.mask is changed, so the later code
  // must read that one and not the parameter.
  if (m_fixedSrcPatDist > 0) {
    parameters.sourcePatDistance = m_fixedSrcPatDist;
    args.mask[7] = false;
  }

  if (m_debugLevel >= 1) Log::log(Log::Debug, kCategory, "Before new matrix computation\n" + parameterReport(parameters));
  double const e0 = deviceError(deviceMatrices(parameters, F, m_width, m_height), args);
  if (m_debugLevel >= 1) Log::log(Log::Info, kCategory, "Device parameters initial reprojection error:" + number(e0));
  m_errorHistory.push_back(e0);

  LevenbergMarquardt lm;
  auto const eps = [](Eigen::VectorXd const& x, Args const& a, Eigen::VectorXd& e) { computeDeviceParametersEps(x, a, e); };
  auto const jac = [](Eigen::VectorXd const& x, Args const& a, Eigen::MatrixXd& J) { computeDeviceParametersJ(x, a, J); };

  // Rigid stage: only the iso transform moves, never the points.
  {
    // Bits 8 to 13 are freed whatever the caller's mask says; that mask takes effect in the second
    // stage. Being a copy, this leaves args.mask untouched.
    Args rigid = args;
    rigid.mask.assign(mask.size(), false);
    for (int k = 8; k < kDeviceBits; ++k) rigid.mask[static_cast<std::size_t>(k)] = true;
    Eigen::VectorXd x(6);
    for (int k = 8; k < kDeviceBits; ++k) x[k - 8] = quantity(parameters, k);
    lm.init(6, residuals);
    int const status = lm.run(x, rigid, eps, jac, 400, 1e-6, 1e-6, nullptr, 0.01);
    // A negative status ends the fit with the stored poses, points and device parameters
    // unchanged. Reaching the iteration limit is only logged, and the values found so far are
    // used.
    if (status < 0) return false;
    if (status == 2 && m_debugLevel >= 1) Log::log(Log::Info, kCategory, "Maximum number of iterations reached");
    for (int k = 8; k < kDeviceBits; ++k) quantity(parameters, k) = x[k - 8];
    normaliseAngles(parameters);
  }
  double const eRigid = deviceError(deviceMatrices(parameters, F, m_width, m_height), args);
  if (m_debugLevel >= 1)
    Log::log(Log::Info, kCategory, "Device parameters reprojection error after rigid alignment" + number(eRigid));
  m_errorHistory.push_back(eRigid);
  if (m_debugLevel >= 2) Log::log(Log::Debug, kCategory, "Before optimizing all parameters\n" + parameterReport(parameters));

  std::vector<Eigen::Vector3d> points = m_objectPoints;
  // Counted from args.mask, so a fixed source distance is left out. With nothing free the rigid
  // result is final.
  Eigen::Index const free = std::count(args.mask.begin(), args.mask.end(), true);
  if (free > 0) {
    Eigen::VectorXd x(free);
    Eigen::Index n = 0;
    // Packing has to follow the same order as unpackVector(). With bits 0 and 7 and the three
    // coordinates of point 0 free, x has five entries: the two distances, then x, y and z.
    for (int k = 0; k < kDeviceBits; ++k)
      if (args.mask[static_cast<std::size_t>(k)]) x[n++] = unpack(k, quantity(parameters, k));
    for (std::size_t l = 0; l < N; ++l)
      for (int c = 0; c < 3; ++c)
        if (args.mask[kDeviceBits + 3 * l + static_cast<std::size_t>(c)]) x[n++] = points[l][c];
    // Set up again because the number of unknowns differs from the six of the rigid stage.
    lm.init(static_cast<int>(free), residuals);
    int const status = lm.run(x, args, eps, jac, 400, 1e-6, 1e-6, nullptr, 0.01);
    if (status < 0) return false;
    if (status == 2 && m_debugLevel >= 1) Log::log(Log::Info, kCategory, "Maximum number of iterations reached");
    Vision::DeviceParameters fitted = parameters;
    // Also applies the absolute value to the distances, as the residual function did during the
    // solve.
    unpackVector(x, args.mask, fitted, &points);
    parameters = fitted;
    normaliseAngles(parameters);
    // The final error must be measured against the moved points.
    args.objectPoints = points;
  }
  if (m_debugLevel >= 2) {
    std::ostringstream s;
    s << "After optimizing all parameters\n" << parameterReport(parameters) << "\ndetSizeX (fixed) "
      << parameters.detSizeX << "\ndetSizeY (fixed) " << parameters.detSizeY;
    Log::log(Log::Debug, kCategory, s.str());
  }

  // Taken before the optional change of frame below, which resets the iso quantities in
  // parameters.
  DeviceMatrices const model = deviceMatrices(parameters, F, m_width, m_height);
  double const eFinal = deviceError(model, args);
  if (m_debugLevel >= 1) Log::log(Log::Info, kCategory, "Device parameters final reprojection error" + number(eFinal));
  m_errorHistory.push_back(eFinal);

  Eigen::Matrix3d K = m_intrinsics;
  std::vector<Eigen::Matrix3d> R = m_rotations;
  std::vector<Eigen::Vector3d> t = m_translations;
  // Without replacement the calibrated K and poses stay, and the model is only stored beside them.
  if (replaceMatrices) {
    K = model.meanK;
    R = model.R;
    t = model.t;
  }
  if (m_alignMatricesToDeviceParameters) {
    // Move the calibration into the device frame: poses by E^-1, points by E; every projection stays.
    Eigen::Matrix4d const E = Vision::isoTransform(parameters);
    Eigen::Matrix4d const Einv = E.inverse();
    for (int j = 0; j < F; ++j) {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose.topLeftCorner<3, 3>() = R[static_cast<std::size_t>(j)];
      pose.topRightCorner<3, 1>() = t[static_cast<std::size_t>(j)];
      // (pose * E^-1) applied to (E * X) equals pose applied to X, so camera coordinates do not
      // change.
      Eigen::Matrix4d const moved = pose * Einv;
      R[static_cast<std::size_t>(j)] = moved.topLeftCorner<3, 3>();
      t[static_cast<std::size_t>(j)] = moved.topRightCorner<3, 1>();
    }
    for (auto& X : points) X = (E * X.homogeneous()).head<3>();
    // E is now contained in the poses and points. Leaving these six values set would apply it a
    // second time.
    parameters.angleStart = parameters.reconOffsetX = parameters.reconOffsetY = parameters.reconOffsetZ = 0;
    parameters.reconRotX = parameters.reconRotY = 0;
  }
  // Written together after the last possible failure, so poses, points and device parameters
  // always come from the same fit.
  m_intrinsics = K;
  m_rotations = std::move(R);
  m_translations = std::move(t);
  m_objectPoints = std::move(points);
  m_deviceParameters = parameters;
  m_deviceParametersFitted = true;
  return true;
}

}  // namespace Tessarin::CT
