#pragma once
// A calibration that holds the exact poses and bead projections of a sweep made from known device parameters
// (SPD 700, SDD 1200, range -200 degrees, 36 frames, 400-mm detector, shears, offsets and an iso transform) and
// a 24-bead helix, after its run: a device-model fit must give those parameters back.
#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"

namespace Tessarin::CT::Testing {

struct DeviceSweep {
  int size = 512;  ///< detector pixels per side
  Vision::DeviceParameters device = truth();
  std::vector<Eigen::Vector3d> X = helix();
  std::unique_ptr<SharedImageSet> set;
  std::unique_ptr<ConeBeamCalibration> calibration;
  bool ran = false;

  static Vision::DeviceParameters truth() {
    Vision::DeviceParameters p;
    p.sourcePatDistance = 700;
    p.sourceDetDistance = 1200;
    p.angleRange = -200;
    p.numFrames = 36;
    p.detSizeX = p.detSizeY = 400;
    p.detOffsetX = 4;
    p.detRotation = 1.5;
    p.detShearX = 6;
    p.detShearY = -3.5;
    p.reconSize = 180;
    p.angleStart = 12;
    p.reconOffsetX = 2;
    p.reconOffsetY = -3;
    p.reconOffsetZ = 1.5;
    p.reconRotX = 0.8;
    p.reconRotY = -0.6;
    return p;
  }

  /// 24 beads on a helix of radius 50 mm, 8 mm apart in z.
  static std::vector<Eigen::Vector3d> helix() {
    std::vector<Eigen::Vector3d> X;
    for (int i = 0; i < 24; ++i) {
      double const a = 2 * std::numbers::pi * i / 23;
      X.emplace_back(50 * std::cos(a), 50 * std::sin(a), -88 + 8.0 * i);
    }
    return X;
  }

  static Eigen::Vector2d project(Vision::Matrix34d const& P, Eigen::Vector3d const& X) {
    Eigen::Vector3d const q = P * X.homogeneous();
    return q.head<2>() / q.z();
  }

  /// The 14 device bits free, the tilt excepted (it trades against shearY and reconOffsetZ); points as asked.
  static std::vector<bool> mask(std::size_t points, bool freePoints = false) {
    std::vector<bool> m(14 + 3 * points, freePoints);
    for (int k = 0; k < 14; ++k) m[k] = k != 1;
    return m;
  }

  double pixelSize() const { return 400.0 / size; }

  explicit DeviceSweep(Properties keys = Properties(), int pixels = 512) : size(pixels) {
    set = std::make_unique<SharedImageSet>();
    for (int j = 0; j < device.numFrames; ++j)
      set->add(std::make_shared<SharedImage>(
          std::shared_ptr<MemImage>(TypedImage<unsigned char>::create(Eigen::Vector3i(size, size, 1)))));
    Utils::makeConeBeamData(*set).p_i0.setValue(1);
    calibration = std::make_unique<ConeBeamCalibration>(set.get());
    keys.setParam("pixelSize", pixelSize());
    calibration->configure(&keys);

    std::vector<Eigen::Matrix3d> R(device.numFrames);
    std::vector<Eigen::Vector3d> t(device.numFrames);
    std::vector<std::vector<PointInfo>> points(device.numFrames);
    Eigen::Matrix3d K;
    for (int j = 0; j < device.numFrames; ++j) {
      Vision::Matrix34d P;
      Vision::computeDeviceProjectionMatrices(j, device, size, size, P);
      ProjectiveGeometry::decomposeProjectionMatrix(P, K, R[j], t[j], true);
      for (int i = 0; i < static_cast<int>(X.size()); ++i) {
        Eigen::Vector2d const u = project(P, X[i]);
        points[j].push_back({u.x(), u.y(), 3, i});
      }
    }
    calibration->setPhantomPoints(X, false);
    calibration->setInitialPoses(K, R, t);
    calibration->setImagePoints(points);
    Log::ScopedCapture quiet;
    ran = calibration->run(nullptr);
  }
};

}  // namespace Tessarin::CT::Testing
