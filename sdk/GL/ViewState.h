#pragma once
// Camera of a render pass: projection and model-view matrices (OpenGL conventions, column vectors)
// and the viewport; maps world points to window pixels and back.
#include <Eigen/Core>

namespace Tessarin::GL {

struct Viewport {
  int x = 0, y = 0, width = 0, height = 0;
  /// The viewport currently set in GL.
  static Viewport retrieve();
  void apply() const;
  bool operator==(Viewport const&) const = default;
};

class ViewState {
public:
  ViewState() = default;
  ViewState(Eigen::Matrix4d const& projection, Eigen::Matrix4d const& modelView, Viewport const& viewport = {})
      : m_projection(projection), m_modelView(modelView), m_viewport(viewport) {}

  Eigen::Matrix4d const& projection() const { return m_projection; }
  Eigen::Matrix4d const& modelView() const { return m_modelView; }
  Viewport const& viewport() const { return m_viewport; }
  void setProjection(Eigen::Matrix4d const& m) { m_projection = m; }
  void setModelView(Eigen::Matrix4d const& m) { m_modelView = m; }
  void setViewport(Viewport const& v) { m_viewport = v; }
  void setViewport(int x, int y, int width, int height) { m_viewport = {x, y, width, height}; }

  Eigen::Matrix4d modelViewProjection() const { return m_projection * m_modelView; }

  /// World point -> window coordinates (x, y in pixels from the lower left, z depth in [0, 1]).
  Eigen::Vector3d project(Eigen::Vector3d const& world) const;
  /// Window coordinates (x, y, depth) -> world point; the inverse of project.
  Eigen::Vector3d unproject(Eigen::Vector3d const& window) const;

  /// Sets the GL viewport and loads the matrices into the compatibility matrix stacks
  /// (projection and model-view), for programs that read gl_ModelViewProjectionMatrix.
  void apply() const;

private:
  Eigen::Matrix4d m_projection = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d m_modelView = Eigen::Matrix4d::Identity();
  Viewport m_viewport;
};

/// Perspective projection (OpenGL clip conventions): vertical field of view in radians, width / height,
/// and the distances of the near and far planes (both positive).
Eigen::Matrix4d createPerspective(double fovY, double aspect, double zNear, double zFar);

}  // namespace Tessarin::GL
