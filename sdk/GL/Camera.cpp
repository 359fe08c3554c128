/*
 * Reads a camera's position and unit axes from the columns of a pose matrix, dividing out scale
 * and using default axes for zero-length columns.
 */
#include "GL/Camera.h"

#include <Eigen/Geometry>

namespace Tessarin {

Camera Camera::fromGlViewMatrix(Eigen::Matrix4d const& pose) {
  Camera c;
  c.m_position = pose.block<3, 1>(0, 3);
  auto unit = [](Eigen::Vector3d v, Eigen::Vector3d const& fallback) {
    double const n = v.norm();
    return n > 0 ? Eigen::Vector3d(v / n) : fallback;
  };
  c.m_right = unit(pose.block<3, 1>(0, 0), {1, 0, 0});
  c.m_up = unit(pose.block<3, 1>(0, 1), {0, 1, 0});
  c.m_look = unit(-pose.block<3, 1>(0, 2), {0, 0, -1});
  return c;
}

}  // namespace Tessarin
