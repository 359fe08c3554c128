#include "GL/GlObject.h"

#include "GL/GlView.h"
#include "Lib/PointCloud.h"

namespace Tessarin {

GlObject::GlObject() = default;
GlObject::~GlObject() = default;

std::pair<Eigen::Vector3d, double> GlObject::boundsSpherical() const {
  Eigen::AlignedBox3d b = bounds();
  if (b.isEmpty()) return {Eigen::Vector3d::Zero(), 0.0};
  return {b.center(), 0.5 * b.diagonal().norm()};
}

void GlAnnotation::drawPrimitives(GlView const& view, std::vector<Eigen::Vector3d> vertices, unsigned primitive,
                                  float pointSize) {
  std::vector<Eigen::Vector3f> colors(vertices.size(), color().cast<float>());
  m_buffer.setData(std::move(vertices), {}, std::move(colors));
  auto* pipeline = GL::FixedFunctionPipeline::get();
  if (!pipeline || !pipeline->enable(view.viewState(), 1, pointSize, static_cast<float>(alpha()))) return;
  glLineWidth(static_cast<float>(lineWidth()));
  m_buffer.draw(primitive);
  pipeline->disable();
}

Eigen::AlignedBox3d GlPointBasedAnnotation::bounds() const {
  Eigen::AlignedBox3d b;
  for (auto const& p : m_points) b.extend(p);
  return b;
}

void GlPoint::draw(GlView const& view) {
  if (visible()) drawPrimitives(view, m_points, GL_POINTS, m_pointSize);
}

void GlLine::draw(GlView const& view) {
  if (visible()) drawPrimitives(view, m_points, GL_LINE_STRIP);
}

void GlMesh::setTriangles(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles) {
  m_vertices = std::move(vertices);
  m_triangles = std::move(triangles);
}

std::vector<Eigen::Vector3d> GlMesh::edgeVertices() const {
  std::vector<Eigen::Vector3d> out;
  auto world = [this](Eigen::Vector3d const& p) { return (m_matrix * p.homogeneous()).head<3>().eval(); };
  for (auto const& t : m_triangles)
    for (int k = 0; k < 3; ++k) {
      out.push_back(world(m_vertices[t[k]]));
      out.push_back(world(m_vertices[t[(k + 1) % 3]]));
    }
  return out;
}

void GlMesh::draw(GlView const& view) {
  if (visible()) drawPrimitives(view, edgeVertices(), GL_LINES);
}

Eigen::AlignedBox3d GlMesh::bounds() const {
  Eigen::AlignedBox3d b;
  for (auto const& p : edgeVertices()) b.extend(p);
  return b;
}

Eigen::Vector3d GlMesh::center() const {
  Eigen::AlignedBox3d b = bounds();
  return b.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(b.center());
}

Eigen::Vector3d GlMesh::extent() const {
  Eigen::AlignedBox3d b = bounds();
  return b.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(b.sizes());
}

GlBox::GlBox() { updateMesh(); }

std::vector<Eigen::Vector3d> GlBox::corners() const {
  std::vector<Eigen::Vector3d> c;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) {
        Eigen::Vector3d local((x - 0.5) * m_size[0], (y - 0.5) * m_size[1], (z - 0.5) * m_size[2]);
        c.push_back(m_center + m_orientation * local);
      }
  return c;
}

void GlBox::updateMesh() {
  std::vector<Eigen::Vector3d> c = corners();
  m_edges.clear();
  for (int i = 0; i < 8; ++i)
    for (int bit : {1, 2, 4})
      if (!(i & bit)) {
        m_edges.push_back(c[i]);
        m_edges.push_back(c[i | bit]);
      }
}

std::vector<Eigen::Vector3d> GlBox::edgeVertices() const { return m_edges; }

GlPointCloud::GlPointCloud(PointCloud* cloud, bool own) : m_cloud(cloud), m_own(own) {}

GlPointCloud::~GlPointCloud() {
  if (m_own) delete m_cloud;
}

void GlPointCloud::draw(GlView const& view) {
  if (!visible() || !m_cloud) return;
  if (view.type() == 0 && !m_showIn2D && !m_foreignProjection) return;
  drawPrimitives(view, m_cloud->points(), GL_POINTS, m_pointSize);
}

Eigen::AlignedBox3d GlPointCloud::bounds() const { return m_cloud ? m_cloud->bounds() : Eigen::AlignedBox3d(); }

GlObjectFactory& GlObjectFactory::get() {
  static GlObjectFactory factory;
  return factory;
}

void GlObjectFactory::registerType(std::string const& name, Creator creator) {
  for (auto& [n, c] : m_creators)
    if (n == name) {
      c = std::move(creator);
      return;
    }
  m_creators.emplace_back(name, std::move(creator));
}

bool GlObjectFactory::has(std::string const& name) const {
  for (auto const& [n, c] : m_creators)
    if (n == name) return true;
  return false;
}

std::unique_ptr<GlObject> GlObjectFactory::create(std::string const& name, Data* data,
                                                  std::vector<GlObject*> const& objects) const {
  for (auto const& [n, c] : m_creators)
    if (n == name && c) return c(data, objects);
  return nullptr;
}

std::vector<std::string> GlObjectFactory::names() const {
  std::vector<std::string> out;
  for (auto const& [n, c] : m_creators) out.push_back(n);
  return out;
}

}  // namespace Tessarin
