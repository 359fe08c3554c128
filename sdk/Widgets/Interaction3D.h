#pragma once
// Mouse steering of a 3-D view's camera: the left button rotates, the right or middle button moves, the wheel
// moves along the viewing direction. The camera is kept as a GL view matrix V = T(translation) * Rx * Ry * Rz
// (angles in degrees); the view's GlView::matrix() receives the camera pose, the inverse of V.
#include <Eigen/Core>

#include <QPoint>

#include "Widgets/Views.h"

namespace Tessarin {

class Interaction3D : public ViewInteraction {
public:
  explicit Interaction3D(InteractiveView& view);
  explicit Interaction3D(InteractiveView* view) : Interaction3D(*view) {}

  /// Degrees per pixel of a rotation drag, millimetres per pixel (per metre of distance) of a move drag,
  /// and the factor of a wheel step.
  void setSensitivity(double rotation, double translation, double zoom);
  Eigen::Vector3d sensitivity() const { return m_sensitivity; }

  /// Back to no rotation and no translation; `apply` also sets the view's camera at once.
  void reset(bool apply = true);
  void setRotation(double x, double y, double z);
  void setTranslation(double x, double y, double z);
  Eigen::Vector3d rotation() const { return m_rotation; }
  Eigen::Vector3d translation() const { return m_translation; }

  /// V, world to eye.
  Eigen::Matrix4d viewMatrix() const;
  /// The inverse of V, camera to world: what the view's matrix() holds after every change.
  Eigen::Matrix4d pose() const;

  bool sceneEvent(QEvent* event) override;

private:
  void apply();

  Eigen::Vector3d m_sensitivity{0.4, 0.1, 1.0};
  Eigen::Vector3d m_rotation = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_translation = Eigen::Vector3d::Zero();
  Qt::MouseButton m_button = Qt::NoButton;
  QPoint m_last;
};

}  // namespace Tessarin
