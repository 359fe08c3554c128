#pragma once
// One frame's modern geometry: the source in the frame's detector space, the world-to-detector pose, the
// frame's persistent index and range and, optionally, the frame's image descriptor with its world matrix.
#include <Eigen/Core>

#include <optional>

#include "Lib/ImageDescriptorWorld.h"

namespace Tessarin::CT::GeometryUtils {

struct FullGeometryRepresentation {
  Eigen::Vector3d locationSourceInDetectorSpace = Eigen::Vector3d::Zero();
  Eigen::Matrix4d matrixWorldToDetector = Eigen::Matrix4d::Identity();
  Eigen::Vector2i persistentIndexAndRange = Eigen::Vector2i(-1, -1);
  std::optional<ImageDescriptorWorld> imageDescriptor;
};

}  // namespace Tessarin::CT::GeometryUtils
