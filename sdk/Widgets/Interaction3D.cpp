/*
 * Turns mouse and wheel events into a rotation in degrees and a translation, from which the camera
 * is built. Each change of either, unless reset is told not to apply, ends in apply, which hands
 * pose() to the GL view and asks for a repaint. A drag lives from an accepted press to the next
 * release, with m_last holding the previous pointer position.
 */
#include "Widgets/Interaction3D.h"

#include <QMouseEvent>
#include <QWheelEvent>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

#include "GL/GlView.h"

namespace Tessarin {

Interaction3D::Interaction3D(InteractiveView& view) : ViewInteraction(view) {}

void Interaction3D::setSensitivity(double rotation, double translation, double zoom) {
  m_sensitivity = {rotation, translation, zoom};
}

// With applyNow false the view keeps its old camera until the next apply, while viewMatrix() and
// pose() already answer for the reset state. Sensitivity stays as set.
void Interaction3D::reset(bool applyNow) {
  m_rotation.setZero();
  m_translation.setZero();
  if (applyNow) apply();
}

void Interaction3D::setRotation(double x, double y, double z) {
  m_rotation = {x, y, z};
  apply();
}

void Interaction3D::setTranslation(double x, double y, double z) {
  m_translation = {x, y, z};
  apply();
}

Eigen::Matrix4d Interaction3D::viewMatrix() const {
  auto rad = [](double d) { return d * M_PI / 180.0; };
  // The product acts from right to left: a world point is turned about z, then y, then x, and
  // moved last. Reordering the factors changes what the stored angles mean.
  Eigen::Affine3d v = Eigen::Translation3d(m_translation) * Eigen::AngleAxisd(rad(m_rotation.x()), Eigen::Vector3d::UnitX()) *
                      Eigen::AngleAxisd(rad(m_rotation.y()), Eigen::Vector3d::UnitY()) *
                      Eigen::AngleAxisd(rad(m_rotation.z()), Eigen::Vector3d::UnitZ());
  return v.matrix();
}

Eigen::Matrix4d Interaction3D::pose() const {
  // Rigid inverse: exact, no general 4x4 inversion.
  Eigen::Matrix4d v = viewMatrix(), p = Eigen::Matrix4d::Identity();
  Eigen::Matrix3d const rt = v.block<3, 3>(0, 0).transpose();
  p.block<3, 3>(0, 0) = rt;
  // With no rotation and a translation of (0, 0, -500) the camera stands at (0, 0, 500).
  p.block<3, 1>(0, 3) = -rt * v.block<3, 1>(0, 3);
  return p;
}

void Interaction3D::apply() {
  if (GlView* view = m_view.glView()) view->setMatrix(pose());
  m_view.requestUpdate();
}

bool Interaction3D::sceneEvent(QEvent* event) {
  // Moves scale with the distance, so a far camera pans as fast on screen as a near one.
  double const distanceScale = std::max(1.0, std::abs(m_translation.z())) / 100.0;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() != Qt::LeftButton && e->button() != Qt::RightButton && e->button() != Qt::MiddleButton)
        return false;
      m_button = e->button();
      m_last = e->pos();
      return true;
    }
    case QEvent::MouseMove: {
      if (m_button == Qt::NoButton) return false;
      auto* e = static_cast<QMouseEvent*>(event);
      QPoint const d = e->pos() - m_last;
      m_last = e->pos();
      if (m_button == Qt::LeftButton) {
        m_rotation.x() += m_sensitivity[0] * d.y();
        m_rotation.y() += m_sensitivity[0] * d.x();
      } else {
        m_translation.x() += m_sensitivity[1] * distanceScale * d.x();
        // Widget y grows downwards and eye-space y upwards, hence the minus.
        m_translation.y() -= m_sensitivity[1] * distanceScale * d.y();
      }
      apply();
      return true;
    }
    case QEvent::MouseButtonRelease:
      if (m_button == Qt::NoButton) return false;
      m_button = Qt::NoButton;
      return true;
    case QEvent::Wheel: {
      auto* e = static_cast<QWheelEvent*>(event);
      double const steps = e->angleDelta().y() / 120.0;
      // One wheel notch is 120 units. At z = -500 the distance scale is 5, so a notch at zoom 1
      // adds 50 and gives -450.
      m_translation.z() += m_sensitivity[2] * steps * 10.0 * distanceScale;
      apply();
      return true;
    }
    default: return false;
  }
}

}  // namespace Tessarin
