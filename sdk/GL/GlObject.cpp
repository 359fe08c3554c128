/*
 * Draws annotations, meshes and point clouds as coloured points and lines. The draw() methods put
 * together a vertex list and pass it to drawPrimitives(), which fills a buffer and draws it
 * through the shared fixed-function pipeline. Labels take a path of their own: drawLabel()
 * projects the anchor into the window and draws the pixels of a small built-in font as points. The
 * factory at the end creates objects from registered names.
 */
#include "GL/GlObject.h"

#include <cmath>

#include "GL/GlView.h"
#include "Lib/PointCloud.h"

namespace Tessarin {

GlObject::GlObject() = default;
GlObject::~GlObject() = default;

// The sphere encloses the bounding box, not the object itself, so it can be larger than needed: a
// 2 x 2 x 2 box gives radius 1.73. An empty box gives radius 0 at the origin.
std::pair<Eigen::Vector3d, double> GlObject::boundsSpherical() const {
  Eigen::AlignedBox3d b = bounds();
  if (b.isEmpty()) return {Eigen::Vector3d::Zero(), 0.0};
  return {b.center(), 0.5 * b.diagonal().norm()};
}

// The buffer is refilled and drawn within each call, so one draw() may call this several times, as
// the arrow does for its lines and end markers.
void GlAnnotation::drawPrimitives(GlView const& view, std::vector<Eigen::Vector3d> vertices, unsigned primitive,
                                  float pointSize) {
  // Sized before the vertices are moved away on the next line, as each vertex needs a colour.
  std::vector<Eigen::Vector3f> colors(vertices.size(), color().cast<float>());
  m_buffer.setData(std::move(vertices), {}, std::move(colors));
  auto* pipeline = GL::FixedFunctionPipeline::get();
  if (!pipeline || !pipeline->enable(view.viewState(), 1, pointSize, static_cast<float>(alpha()))) return;
  glLineWidth(static_cast<float>(lineWidth()));
  m_buffer.draw(primitive);
  pipeline->disable();
}

namespace {
// 5 x 7 glyphs, one byte per row from the top, bit 4 the leftmost column.
struct Glyph {
  char c;
  unsigned char rows[7];
};
// A new character needs only an entry here; letters go in as capitals, since glyphRows() folds
// lower case before the search.
constexpr Glyph kFont[] = {
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'.', {0, 0, 0, 0, 0, 0x0C, 0x0C}},          {',', {0, 0, 0, 0, 0x0C, 0x04, 0x08}},
    {'-', {0, 0, 0, 0x1F, 0, 0, 0}},             {'+', {0, 0x04, 0x04, 0x1F, 0x04, 0x04, 0}},
    {':', {0, 0x0C, 0x0C, 0, 0x0C, 0x0C, 0}},    {'/', {0, 0x01, 0x02, 0x04, 0x08, 0x10, 0}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}}, {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {'_', {0, 0, 0, 0, 0, 0, 0x1F}},             {'=', {0, 0, 0x1F, 0, 0x1F, 0, 0}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}}, {'%', {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03}},
    {'\'', {0x04, 0x04, 0x08, 0, 0, 0, 0}},      {'*', {0, 0x04, 0x15, 0x0E, 0x15, 0x04, 0}},
};
// Used for characters that kFont lacks, so they still take up their place in the label.
constexpr unsigned char kMissing[7] = {0x1F, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1F};

unsigned char const* glyphRows(char c) {
  // Only ASCII letters are folded. Text is read byte by byte, so a UTF-8 character of two bytes
  // shows as two missing glyphs.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto const& g : kFont)
    if (g.c == c) return g.rows;
  return kMissing;
}
}  // namespace

// Returns the set pixels in window coordinates with y upwards. Text starts 6 pixels right of the
// anchor with its top row 3 above it, and each character advances by 6, five columns and a gap.
// Anchor (100.4, 50.9) gives x0 = 106 and yTop = 53, so the second character starts at x = 112 and
// the rows run from 53 down to 47.
std::vector<Eigen::Vector2i> GlAnnotation::labelPixels(std::string const& text, Eigen::Vector2d const& anchor) {
  std::vector<Eigen::Vector2i> out;
  int const x0 = static_cast<int>(std::floor(anchor.x())) + 6, yTop = static_cast<int>(std::floor(anchor.y())) + 3;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char const* rows = glyphRows(text[i]);
    for (int r = 0; r < 7; ++r)
      for (int c = 0; c < 5; ++c)
        if (rows[r] & (0x10 >> c)) out.emplace_back(x0 + 6 * static_cast<int>(i) + c, yTop - r);
  }
  return out;
}

void GlAnnotation::drawLabel(GlView const& view, Eigen::Vector3d const& anchor) {
  std::string const text = labelText();
  if (!labelVisible() || text.empty()) return;
  GL::ViewState const& state = view.viewState();
  Eigen::Vector3d const w = state.project(anchor);
  // The finite test also protects labelPixels(), where casting a non-finite value to int would be
  // undefined.
  if (!std::isfinite(w.x()) || !std::isfinite(w.y()) || w.z() < 0 || w.z() > 1) return;  // behind the camera
  GL::Viewport const vp = state.viewport();
  // Both sizes are divisors in the matrix below.
  if (vp.width <= 0 || vp.height <= 0) return;
  std::vector<Eigen::Vector3d> vertices;
  // The added 0.5 moves each vertex to its pixel's centre, so a point of size 1 covers exactly
  // that pixel.
  for (auto const& p : labelPixels(text, w.head<2>()))
    vertices.emplace_back(p.x() + 0.5, p.y() + 0.5, w.z());
  std::vector<Eigen::Vector3f> colors(vertices.size(), labelColor().cast<float>());
  m_labelBuffer.setData(std::move(vertices), {}, std::move(colors));
  // Window pixels straight to clip space; depth stays the anchor's so the depth test can hide the label.
  Eigen::Matrix4d pixels = Eigen::Matrix4d::Identity();
  // With viewport x 100 and width 800, window x = 100 maps to 0.25 - 1 - 0.25 = -1 and x = 900 to
  // 2.25 - 1 - 0.25 = 1.
  pixels(0, 0) = 2.0 / vp.width;
  pixels(0, 3) = -1.0 - 2.0 * vp.x / vp.width;
  pixels(1, 1) = 2.0 / vp.height;
  pixels(1, 3) = -1.0 - 2.0 * vp.y / vp.height;
  // Maps window depth 0 ... 1 to clip depth -1 ... 1.
  pixels(2, 2) = 2.0;
  pixels(2, 3) = -1.0;
  GL::ViewState const labelState(pixels, Eigen::Matrix4d::Identity(), vp);
  auto* pipeline = GL::FixedFunctionPipeline::get();
  // The last argument is the opacity, so labels stay opaque even when the annotation is
  // transparent.
  if (!pipeline || !pipeline->enable(labelState, 1, 1.f, 1.f)) return;
  GLboolean const depth = glIsEnabled(GL_DEPTH_TEST);
  // The depth test is switched off only if it was on, so switching it on again below restores the
  // state found.
  bool const noDepth = !labelDepthTest() && depth;
  if (noDepth) glDisable(GL_DEPTH_TEST);
  m_labelBuffer.draw(GL_POINTS);
  if (noDepth) glEnable(GL_DEPTH_TEST);
  pipeline->disable();
}

Eigen::AlignedBox3d GlPointBasedAnnotation::bounds() const {
  Eigen::AlignedBox3d b;
  for (auto const& p : m_points) b.extend(p);
  return b;
}

void GlPoint::draw(GlView const& view) {
  if (!visible() || m_points.empty()) return;
  drawPrimitives(view, m_points, GL_POINTS, m_pointSize);
  drawLabel(view, m_points.front());
}

Eigen::Vector3d GlLine::labelAnchor() const {
  if (m_points.empty()) return Eigen::Vector3d::Zero();
  // Halfway between the first and last points, which need not lie on a line with more than two
  // points.
  if (m_labelAtCenter) return (m_points.front() + m_points.back()) / 2;
  return m_points.back();
}

// Reads the first and last points without a test, so callers must first make sure there are
// points.
void GlLine::drawEndMarkers(GlView const& view) {
  if (m_drawEndPoints && m_pointSize > 0) drawPrimitives(view, {m_points.front(), m_points.back()}, GL_POINTS, m_pointSize);
}

void GlLine::draw(GlView const& view) {
  if (!visible() || m_points.empty()) return;
  drawPrimitives(view, m_points, GL_LINE_STRIP);
  drawEndMarkers(view);
  drawLabel(view, labelAnchor());
}

// Returns the outer ends of the two head strokes, each at 25 degrees to the shaft. For a shaft
// from (0, 0, 0) to (10, 0, 0) seen along z, the default length is 10 / 5 = 2 and the ends lie
// near (8.19, 0.85, 0) and (8.19, -0.85, 0).
std::pair<Eigen::Vector3d, Eigen::Vector3d> GlArrow::headPoints(Eigen::Vector3d const& viewDirection) const {
  if (m_points.size() < 2) return {};
  Eigen::Vector3d const a = m_points[0], b = m_points[1];
  Eigen::Vector3d d = b - a;
  double const shaft = d.norm();
  // A shaft without length has no direction, and dividing by it would give NaN; both strokes
  // shrink to the tip.
  if (shaft <= 0) return {b, b};
  d /= shaft;
  // The strokes lie in the plane of the shaft and the screen so the head never collapses to a line.
  Eigen::Vector3d side = d.cross(viewDirection);
  // Looking straight along the shaft makes the cross product vanish, so any perpendicular
  // direction serves.
  if (side.norm() < 1e-9) side = d.unitOrthogonal();
  side.normalize();
  double const l = m_headLength > 0 ? m_headLength : shaft / 5;
  double const c = std::cos(25 * M_PI / 180), s = std::sin(25 * M_PI / 180);
  return {b - l * (c * d + s * side), b - l * (c * d - s * side)};
}

void GlArrow::draw(GlView const& view) {
  if (!visible() || m_points.size() < 2) return;
  // The camera's viewing direction in world coordinates: the third row of the model-view rotation.
  Eigen::Vector3d const viewDir = view.viewState().modelView().block<1, 3>(2, 0).transpose();
  auto const [h1, h2] = headPoints(viewDir);
  Eigen::Vector3d const tip = m_points[1];
  // GL_LINES takes the points in pairs: the shaft, then one stroke from the tip to each head
  // point.
  drawPrimitives(view, {m_points[0], tip, tip, h1, tip, h2}, GL_LINES);
  drawEndMarkers(view);
  drawLabel(view, labelAnchor());
}

void GlPolyLine::draw(GlView const& view) {
  if (!visible() || m_points.empty()) return;
  // The loop adds the closing edge itself, so a closed line need not repeat its first point.
  drawPrimitives(view, m_points, m_closed ? GL_LINE_LOOP : GL_LINE_STRIP);
  drawLabel(view, m_points.back());
}

std::vector<Eigen::Vector3d> GlCircle::outline() const {
  // Gram-Schmidt so that skewed or unnormalised axes still give a round circle in their plane.
  Eigen::Vector3d a = m_axis1.norm() > 0 ? Eigen::Vector3d(m_axis1.normalized()) : Eigen::Vector3d::UnitX();
  Eigen::Vector3d b = m_axis2 - m_axis2.dot(a) * a;
  // Parallel axes leave nothing after the projection; any direction perpendicular to the first
  // axis then completes the plane.
  if (b.norm() < 1e-12) b = a.unitOrthogonal();
  b.normalize();
  std::vector<Eigen::Vector3d> out;
  out.reserve(m_segments);
  // Stops one step short of the full turn because GL_LINE_LOOP closes the outline: 4 segments give
  // 0, 90, 180 and 270 degrees.
  for (int i = 0; i < m_segments; ++i) {
    double const t = 2 * M_PI * i / m_segments;
    Eigen::Vector3d const p = m_center + m_radius * (std::cos(t) * a + std::sin(t) * b);
    out.push_back((m_matrix * p.homogeneous()).head<3>());
  }
  return out;
}

// Bounds the drawn polygon, not the ideal circle: with radius 10 and 6 segments the second axis
// reaches only 8.66.
Eigen::AlignedBox3d GlCircle::bounds() const {
  Eigen::AlignedBox3d b;
  for (auto const& p : outline()) b.extend(p);
  return b;
}

void GlCircle::draw(GlView const& view) {
  if (!visible()) return;
  std::vector<Eigen::Vector3d> pts = outline();
  // Copied before the points are moved into drawPrimitives().
  Eigen::Vector3d const anchor = pts.front();
  drawPrimitives(view, std::move(pts), GL_LINE_LOOP);
  drawLabel(view, anchor);
}

// Indices are not checked here, and edgeVertices() uses them directly, so each must lie within the
// vertex list.
void GlMesh::setTriangles(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles) {
  m_vertices = std::move(vertices);
  m_triangles = std::move(triangles);
}

// Gives six points per triangle, two for each side, in world coordinates. An edge shared by two
// triangles appears twice.
std::vector<Eigen::Vector3d> GlMesh::edgeVertices() const {
  std::vector<Eigen::Vector3d> out;
  // Without eval() the lambda would return an Eigen expression that refers to temporaries already
  // destroyed.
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

// Built from triangle edges, so vertices that no triangle uses do not count.
Eigen::AlignedBox3d GlMesh::bounds() const {
  Eigen::AlignedBox3d b;
  for (auto const& p : edgeVertices()) b.extend(p);
  return b;
}

Eigen::Vector3d GlMesh::center() const {
  Eigen::AlignedBox3d b = bounds();
  // Eigen's empty box holds inverted limits, so its centre would mean nothing; zero is returned
  // instead.
  return b.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(b.center());
}

Eigen::Vector3d GlMesh::extent() const {
  Eigen::AlignedBox3d b = bounds();
  return b.isEmpty() ? Eigen::Vector3d::Zero() : Eigen::Vector3d(b.sizes());
}

// Fills the edge list at once so a new box can be drawn before anything is changed.
GlBox::GlBox() { updateMesh(); }

// The order matters to updateMesh(): x runs fastest, so bit 0 of a corner's index is its x side,
// bit 1 y and bit 2 z. Corner 5 is at +x, -y, +z.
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

// Rebuilds the cached edges and must run after a change of centre, size or orientation. Corners
// share an edge when their indices differ in one bit; going only from a clear bit to a set one
// yields each of the 12 edges once, 24 points in all.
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

// With own set, the destructor deletes the cloud; otherwise the caller keeps it and must let it
// outlive this object.
GlPointCloud::GlPointCloud(PointCloud* cloud, bool own) : m_cloud(cloud), m_own(own) {}

GlPointCloud::~GlPointCloud() {
  if (m_own) delete m_cloud;
}

void GlPointCloud::draw(GlView const& view) {
  if (!visible() || !m_cloud) return;
  // In a view of type 0 the cloud appears only when one of the two flags allows it.
  if (view.type() == 0 && !m_showIn2D && !m_foreignProjection) return;
  drawPrimitives(view, m_cloud->points(), GL_POINTS, m_pointSize);
}

Eigen::AlignedBox3d GlPointCloud::bounds() const { return m_cloud ? m_cloud->bounds() : Eigen::AlignedBox3d(); }

GlObjectFactory& GlObjectFactory::get() {
  // Built on first use, so static initialisers elsewhere can register types whatever order they
  // run in.
  static GlObjectFactory factory;
  return factory;
}

void GlObjectFactory::registerType(std::string const& name, Creator creator) {
  for (auto& [n, c] : m_creators)
    if (n == name) {
      // A repeated name replaces the creator in place, so names() keeps its order and holds no
      // duplicates.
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

// Returns null for an unknown name and for an empty creator, so has() being true does not
// guarantee an object.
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
