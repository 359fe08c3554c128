#pragma once
// Position and axes of a 3-D view's camera, read from the matrix a 3-D view keeps (GlView::matrix() of views
// steered by Interaction3D): the camera-to-world pose, columns x right, y up, z backwards (GL eye space).
#include <Eigen/Core>

namespace Tessarin {

class Camera {
public:
  Camera() = default;
  static Camera fromGlViewMatrix(Eigen::Matrix4d const& pose);

  Eigen::Vector3d position() const { return m_position; }
  /// Unit direction the camera looks along (eye-space -z in the world).
  Eigen::Vector3d lookVector() const { return m_look; }
  Eigen::Vector3d upVector() const { return m_up; }
  Eigen::Vector3d rightVector() const { return m_right; }

private:
  Eigen::Vector3d m_position = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_look{0, 0, -1};
  Eigen::Vector3d m_up{0, 1, 0};
  Eigen::Vector3d m_right{1, 0, 0};
};

}  // namespace Tessarin
