#pragma once
// One frame's modern geometry: the source in the frame's detector space, the world-to-detector pose, the
// frame's persistent index and range and, optionally, the frame's image descriptor with its world matrix
// (image space to detector space).
#include <Eigen/Core>

#include <optional>

#include "Lib/ImageDescriptorWorld.h"

namespace Tessarin::CT {
class SourceDataComponent;
class DetectorDataComponent;
}  // namespace Tessarin::CT

namespace Tessarin::CT::GeometryUtils {

struct FullGeometryRepresentation {
  FullGeometryRepresentation() = default;
  FullGeometryRepresentation(SourceDataComponent const& source, DetectorDataComponent const& detector,
                             std::optional<ImageDescriptorWorld> descriptor = std::nullopt);
  FullGeometryRepresentation(Eigen::Vector3d const& source, Eigen::Matrix4d const& worldToDetector,
                             Eigen::Vector2i const& indexAndRange,
                             std::optional<ImageDescriptorWorld> descriptor = std::nullopt)
      : locationSourceInDetectorSpace(source),
        matrixWorldToDetector(worldToDetector),
        persistentIndexAndRange(indexAndRange),
        imageDescriptor(std::move(descriptor)) {}

  Eigen::Vector3d locationSourceInDetectorSpace = Eigen::Vector3d::Zero();
  Eigen::Matrix4d matrixWorldToDetector = Eigen::Matrix4d::Identity();
  Eigen::Vector2i persistentIndexAndRange = Eigen::Vector2i(-1, -1);
  std::optional<ImageDescriptorWorld> imageDescriptor;
};

}  // namespace Tessarin::CT::GeometryUtils
