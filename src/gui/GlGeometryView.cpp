/*
 * Turns calibrated camera matrices into source positions and viewing directions, and draws them as
 * coloured lines together with shaded point spheres. The constructor builds the program and one
 * unit sphere, which is reused for each point through a translation and a scale; if that throws,
 * the GL members are dropped and render does nothing. setGeometry and the point setters only store
 * data, so they make no GL calls and a later render uses what they left. The two protected
 * overrides set the camera and draw the lines and spheres before the host objects.
 */
#include "gui/GlGeometryView.h"

#include <Eigen/LU>

#include <cmath>
#include <cstdint>
#include <exception>

#include "Core/Log.h"
#include "GL/Camera.h"
#include "GL/GL.h"
#include "GL/IndexBuffer.h"
#include "GL/Program.h"
#include "GL/VertexBuffer.h"
#include "GL/ViewState.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kVertexShader = "TessarinCT/Legacy/GlGeometryView.vert";
constexpr char const* kFragmentShader = "TessarinCT/Legacy/GlGeometryView.frag";
// Largest 16-bit value, so it cannot collide with a vertex number: the sphere uses 0 to 113.
constexpr std::uint16_t kRestart = 0xFFFF;
constexpr double kFieldOfView = 0.5235987755982988;
}  // namespace

GlGeometryView::GlGeometryView() {
  try {
    m_program = GL::Program::createVertexFragment(kVertexShader, kFragmentShader, "", GL::Program::Validated);
    m_sphereIndices = std::make_unique<GL::IndexBuffer>(GL_STATIC_DRAW);
    m_sphereVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
    m_lineVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
    buildSphere();
  } catch (std::exception const& e) {
    // A failure is logged instead of passed on, and whatever was already made is released, so
    // isValid sees either the complete set or nothing.
    Log::log(Log::Error, kCategory, e.what());
    m_program.reset();
    m_sphereIndices.reset();
    m_sphereVertices.reset();
    m_lineVertices.reset();
  }
}

GlGeometryView::~GlGeometryView() = default;

bool GlGeometryView::isValid() const { return m_program && m_sphereIndices && m_sphereVertices && m_lineVertices; }

// Two poles and 7 rings of 16 vertices, 22.5 degrees apart both ways, give 114 vertices. The
// radius is 1, so the scale given to drawSpheres is the radius that appears.
void GlGeometryView::buildSphere() {
  std::vector<Eigen::Vector3d> vertices;
  vertices.reserve(114);
  vertices.emplace_back(0, 0, 1);
  for (int k = 1; k <= 7; ++k) {
    float const theta = static_cast<float>(k) * 3.14159265f / 8.f;
    for (int j = 0; j < 16; ++j) {
      float const phi = static_cast<float>(j) * 2.f * 3.14159265f / 16.f;
      vertices.emplace_back(std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
    }
  }
  vertices.emplace_back(0, 0, -1);

  std::vector<std::uint16_t> indices;
  indices.reserve(275);
  // Vertex 0 is the north pole, so ring(1, 0) is 1, ring(2, 0) is 17 and ring(7, 15) is 112; the
  // south pole follows as 113.
  auto ring = [](int k, int j) { return static_cast<std::uint16_t>(1 + 16 * (k - 1) + j); };
  for (int j = 0; j < 16; ++j) indices.insert(indices.end(), {0, ring(1, j)});
  indices.insert(indices.end(), {0, ring(1, 0), kRestart});
  // The six bands form one strip without restarts: each band ends on ring(k + 1, 0) and the next
  // starts there, which yields only degenerate triangles. A band has 34 indices, an even number,
  // so the winding does not flip.
  for (int k = 1; k <= 6; ++k) {
    for (int j = 0; j < 16; ++j) indices.insert(indices.end(), {ring(k, j), ring(k + 1, j)});
    indices.insert(indices.end(), {ring(k, 0), ring(k + 1, 0)});
  }
  indices.push_back(kRestart);
  // The ring is walked backwards to keep the outward winding of the other strips, so the fan
  // closes on 112, where it began.
  for (int j = 15; j >= 0; --j) indices.insert(indices.end(), {113, ring(7, j)});
  indices.insert(indices.end(), {113, 112, kRestart});

  m_sphereIndices = std::make_unique<GL::IndexBuffer>(GL_STATIC_DRAW);
  m_sphereIndices->setPrimitiveRestartIndex(kRestart);
  m_sphereIndices->setData(std::move(indices));
  m_sphereVertices = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
  m_sphereVertices->setData(std::move(vertices), {}, {});
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

// A world point x projects to K (R x + t), and the source is the x for which this is zero: with K
// and R identity and t = (0, 0, 500) it is (0, 0, -500). Surplus entries of the longer list are
// ignored.
void GlGeometryView::setGeometry(Eigen::Matrix3d const& K, std::vector<Eigen::Matrix3d> const& R,
                                 std::vector<Eigen::Vector3d> const& t, int width, int height) {
  std::size_t const n = std::min(R.size(), t.size());
  m_sources.resize(n);
  m_directions.resize(n);
  Eigen::Vector3d const centre(width / 2.0, height / 2.0, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    Eigen::Matrix3d const Ainv = (K * R[i]).inverse();
    m_sources[i] = -Ainv * (K * t[i]);
    Eigen::Vector3d d = Ainv * centre;
    if (d.norm() > 0) d.normalize();
    m_directions[i] = d;
  }
}

void GlGeometryView::clear() {
  m_sources.clear();
  m_directions.clear();
  m_points.clear();
  m_points0.clear();
  m_initialPoints.clear();
}

void GlGeometryView::render() {
  if (!isValid()) return;
  GlView::render();
  // Host objects were drawn with depth test (drawBackground turned it on); leave the context as found.
  glDisable(GL_DEPTH_TEST);
}

void GlGeometryView::updateCamera() {
  Eigen::Matrix4d const P =
      GL::createPerspective(kFieldOfView, static_cast<double>(width()) / static_cast<double>(height()), 10, 10000);
  viewState().setProjection(P);
  viewState().setModelView(m_pose.inverse());
}

void GlGeometryView::drawBackground() {
  Eigen::Matrix4d const view = m_pose.inverse();
  Camera const camera = Camera::fromGlViewMatrix(m_pose);
  Eigen::Vector3d look = camera.lookVector();
  if (look.norm() > 0) look.normalize();
  m_program->enable();
  m_program->setArgument("u_projectionMatrix", viewState().projection());
  m_program->setArgument("u_viewMatrix", view);
  // Line vertices are already in world coordinates. Both uniforms are set anew on each draw
  // because drawSpheres leaves its own values in the program.
  m_program->setArgument("u_translation", Eigen::Vector3d(0, 0, 0));
  m_program->setArgument("u_scaling", Eigen::Vector3d(1, 1, 1));
  m_program->setArgument("u_shading", false);
  m_program->setArgument("u_cameraPosition", camera.position());
  m_program->setArgument("u_lookVector", look);
  glEnable(GL_BLEND);

  std::vector<Eigen::Vector3d> positions;
  std::vector<Eigen::Vector3f> colours;
  positions.reserve(2 * m_sources.size());
  colours.reserve(2 * m_sources.size());
  for (std::size_t i = 0; i < m_sources.size(); ++i) {
    bool const highlighted = static_cast<int>(i) == m_highlightedFrame;
    // Frame i owns entries 2i and 2i + 1 of both lists, the pairing that GL_LINES expects.
    positions.push_back(m_sources[i]);
    colours.push_back(highlighted ? Eigen::Vector3f(1.0f, 0.7f, 0.0f) : Eigen::Vector3f(0.0f, 0.3f, 1.0f));
    positions.push_back(m_sources[i] + 100.0 * m_directions[i]);
    colours.emplace_back(1.f, 1.f, 1.f);
  }
  m_lineVertices->setData(std::move(positions), {}, std::move(colours));
  m_lineVertices->draw(GL_LINES);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  m_program->setArgument("u_shading", true);
  drawSpheres(m_points, 1.5, {1.f, 1.f, 1.f});
  drawSpheres(m_points0, 2.5, {1.f, 1.f, 0.f});
  drawSpheres(m_initialPoints, 1.0, {1.f, 0.f, 0.5f});
  m_program->disable();

  viewState().setViewport(GL::Viewport::retrieve());
  // Switched on only after the lines and spheres, for the host objects that follow.
  glEnable(GL_DEPTH_TEST);
}

void GlGeometryView::drawSpheres(std::vector<Eigen::Vector3d> const& centres, double scale,
                                 Eigen::Vector3f const& colour) {
  if (centres.empty()) return;
  m_program->setArgument("u_scaling", Eigen::Vector3d::Constant(scale).eval());
  // The sphere buffer holds no colours, so this constant attribute colours the whole set.
  glVertexAttrib3f(1, colour.x(), colour.y(), colour.z());
  for (Eigen::Vector3d const& c : centres) {
    m_program->setArgument("u_translation", c);
    m_sphereVertices->drawIndexed(GL_TRIANGLE_STRIP, *m_sphereIndices, false);
  }
}

}  // namespace Tessarin::CT
