/*
 * Maps points between world and window through the combined matrix and the viewport, loads the
 * same state into GL, and builds perspective matrices.
 */
#include "GL/ViewState.h"

#include "GL/GL.h"

#include <cmath>

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace Tessarin::GL {

Viewport Viewport::retrieve() {
  GLint v[4] = {};
  glGetIntegerv(GL_VIEWPORT, v);
  return {v[0], v[1], v[2], v[3]};
}

void Viewport::apply() const { glViewport(x, y, width, height); }

Eigen::Vector3d ViewState::project(Eigen::Vector3d const& world) const {
  Eigen::Vector4d clip = modelViewProjection() * world.homogeneous();
  // The divide by w gives -1 to 1 inside the view; with viewport x 0 and width 800, an x of 0.5
  // lands on pixel 600.
  Eigen::Vector3d ndc = clip.head<3>() / clip.w();
  return {m_viewport.x + (ndc.x() + 1.0) * 0.5 * m_viewport.width,
          m_viewport.y + (ndc.y() + 1.0) * 0.5 * m_viewport.height, (ndc.z() + 1.0) * 0.5};
}

Eigen::Vector3d ViewState::unproject(Eigen::Vector3d const& window) const {
  Eigen::Vector4d ndc((window.x() - m_viewport.x) / m_viewport.width * 2.0 - 1.0,
                      (window.y() - m_viewport.y) / m_viewport.height * 2.0 - 1.0, window.z() * 2.0 - 1.0, 1.0);
  // Needs an invertible combined matrix and a viewport of non-zero size.
  Eigen::Vector4d world = modelViewProjection().inverse() * ndc;
  return world.head<3>() / world.w();
}

void ViewState::apply() const {
  m_viewport.apply();
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixd(m_projection.data());
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(m_modelView.data());
}

Eigen::Matrix4d createPerspective(double fovY, double aspect, double zNear, double zFar) {
  double const f = 1.0 / std::tan(fovY / 2);
  Eigen::Matrix4d p = Eigen::Matrix4d::Zero();
  p(0, 0) = f / aspect;
  p(1, 1) = f;
  // Maps the near plane to depth -1 and the far plane to 1: for planes 1 and 3 the terms are -2
  // and -3, so z = -3 gives 3, divided by w = 3.
  p(2, 2) = (zFar + zNear) / (zNear - zFar);
  p(2, 3) = 2 * zFar * zNear / (zNear - zFar);
  p(3, 2) = -1;
  return p;
}

}  // namespace Tessarin::GL
