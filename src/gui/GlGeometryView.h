#pragma once
// 3-D view of a calibration result: for every frame the X-ray source with a 100-mm line along the viewing
// direction through the detector centre (blue, the highlighted frame orange, white at the far end), and
// three point sets as shaded spheres (points white r 1.5, points0 yellow r 2.5, initial points pink r 1,
// drawn in that order), then the host objects added to the view by rendering order with depth test.
// Camera: the pose in matrix() (as Interaction3D sets it), perspective of 30 degrees, near 10, far 10000.
// Frame i of K [R_i | t_i]: source -(K R_i)^-1 K t_i, direction normalise((K R_i)^-1 (w/2, h/2, 1)).
// Tests: tests/gui/GlGeometryViewTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <vector>

#include "GL/GlView.h"

namespace Tessarin::GL {
class IndexBuffer;
class Program;
class VertexBuffer;
}  // namespace Tessarin::GL

namespace Tessarin::CT {

class GlGeometryView : public GlView {
public:
  static constexpr char const* kCategory = "CT.Calibration.GlGeometryView";

  /// Needs a current GL context: the program and the sphere buffers are made here.
  GlGeometryView();
  ~GlGeometryView() override;

  /// Does nothing when the program or a buffer could not be made.
  void render() override;
  int type() const override { return 2; }
  std::string typeName() const override { return "GeometryView"; }
  /// The camera pose (camera to world), not a model-view matrix.
  void setMatrix(Eigen::Matrix4d const& m) override { m_pose = m; }
  Eigen::Matrix4d matrix() const override { return m_pose; }

  void setGeometry(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                   std::vector<Eigen::Vector3d> const& t, int width, int height);
  void setPoints(std::vector<Eigen::Vector3d> const& points) { m_points = points; }
  void setPoints0(std::vector<Eigen::Vector3d> const& points) { m_points0 = points; }
  void setInitialPoints(std::vector<Eigen::Vector3d> const& points) { m_initialPoints = points; }
  /// Empties the frames and the point sets; the highlighted frame stays.
  void clear();
  /// Whether the program and the buffers exist (render draws).
  bool isValid() const;

  std::vector<Eigen::Vector3d> const& sources() const { return m_sources; }
  std::vector<Eigen::Vector3d> const& directions() const { return m_directions; }
  std::vector<Eigen::Vector3d> const& points() const { return m_points; }
  std::vector<Eigen::Vector3d> const& points0() const { return m_points0; }
  std::vector<Eigen::Vector3d> const& initialPoints() const { return m_initialPoints; }
  GL::IndexBuffer const* sphereIndices() const { return m_sphereIndices.get(); }
  GL::VertexBuffer const* sphereVertices() const { return m_sphereVertices.get(); }
  GL::VertexBuffer const* lineVertices() const { return m_lineVertices.get(); }

  /// The frame whose line is drawn orange; -1 none.
  int m_highlightedFrame = -1;

protected:
  void updateCamera() override;
  void drawBackground() override;

private:
  void buildSphere();
  void drawSpheres(std::vector<Eigen::Vector3d> const& centres, double scale, Eigen::Vector3f const& colour);

  std::unique_ptr<GL::Program> m_program;
  std::unique_ptr<GL::IndexBuffer> m_sphereIndices;
  std::unique_ptr<GL::VertexBuffer> m_sphereVertices;
  std::unique_ptr<GL::VertexBuffer> m_lineVertices;
  std::vector<Eigen::Vector3d> m_sources;
  std::vector<Eigen::Vector3d> m_directions;
  std::vector<Eigen::Vector3d> m_points;
  std::vector<Eigen::Vector3d> m_points0;
  std::vector<Eigen::Vector3d> m_initialPoints;
  Eigen::Matrix4d m_pose = Eigen::Matrix4d::Identity();
};

}  // namespace Tessarin::CT
