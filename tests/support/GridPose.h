#pragma once
// A grid turned about the world's x axis through the origin: its voxel columns leave a scan about z, drifting
// across the detector's columns and changing depth along them (a tilted detector's or a calibrated orbit's
// geometry).
#include "Lib/SharedImage.h"

#include <Eigen/Geometry>

#include <cmath>

namespace Tessarin::Test {

inline Eigen::Matrix3d turnAboutX(double degrees) {
  return Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitX()).toRotationMatrix();
}

/// The image's grid turned by `turn` in the world.
inline void turnGrid(SharedImage& image, Eigen::Matrix3d const& turn) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = turn;
  image.setMatrixToWorld(pose * image.matrixToWorld());
}

}  // namespace Tessarin::Test
