#pragma once
// Objects drawn by the GL views (GlView): annotations, boxes, point clouds, meshes. A view borrows its
// objects and draws them in the order they were added, each with the view's GL::ViewState. Everything is
// drawn as lines and points through the shared FixedFunctionPipeline; the CPU vertex lists of the last draw
// stay readable (VertexBuffer::positions()).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "Core/Configurable.h"
#include "GL/VertexBuffer.h"

namespace Tessarin {

class GlView;
class PointCloud;

class GlObject : public Configurable {
public:
  GlObject();
  ~GlObject() override;
  GlObject(GlObject const&) = delete;
  GlObject& operator=(GlObject const&) = delete;

  virtual void draw(GlView const& view) = 0;
  /// World-space bounds of what is drawn; empty when unknown or when the object adds nothing to a scene.
  virtual Eigen::AlignedBox3d bounds() const { return {}; }
  /// Centre and radius of the bounds.
  virtual std::pair<Eigen::Vector3d, double> boundsSpherical() const;
  virtual void setMatrix(Eigen::Matrix4d const& m) { m_matrix = m; }
  virtual Eigen::Matrix4d matrix() const { return m_matrix; }
  virtual void setVisible(bool visible) { m_visible = visible; }
  virtual bool visible() const { return m_visible; }
  virtual void setAlwaysVisible(bool on) { m_alwaysVisible = on; }
  virtual bool alwaysVisible() const { return m_alwaysVisible; }
  virtual std::string typeName() const = 0;
  /// Views that sort their objects draw lower orders first (equal orders in the order added).
  virtual int renderingOrder() const { return m_renderingOrder; }
  void setRenderingOrder(int order) { m_renderingOrder = order; }

  /// Set while another object draws this one through a projection of its own (a projective wrapper).
  bool m_foreignProjection = false;

protected:
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  bool m_visible = true;
  bool m_alwaysVisible = false;
  int m_renderingOrder = 0;
};

class GlAnnotation : public GlObject {
public:
  /// RGB in 0..1.
  virtual void setColor(Eigen::Vector3d const& c) { m_color = c; }
  virtual Eigen::Vector3d color() const { return m_color; }
  virtual void setAlpha(double a) { m_alpha = a; }
  virtual double alpha() const { return m_alpha; }
  virtual void setLineWidth(double w) { m_lineWidth = w; }
  virtual double lineWidth() const { return m_lineWidth; }
  virtual void setLabelVisible(bool v) { m_labelVisible = v; }
  virtual bool labelVisible() const { return m_labelVisible; }
  virtual void setLabelDepthTest(bool v) { m_labelDepthTest = v; }
  virtual bool labelDepthTest() const { return m_labelDepthTest; }
  virtual void setLabelColor(Eigen::Vector3d const& c) { m_labelColor = c; }
  virtual Eigen::Vector3d labelColor() const { return m_labelColor; }
  virtual void setLabelText(std::string const& t) { m_labelText = t; }
  virtual std::string labelText() const { return m_labelText; }
  virtual void setName(std::string const& n) { m_name = n; }
  virtual std::string name() const { return m_name; }
  /// Whether the user may move the annotation (manipulators look at it).
  void setEditable(bool on) { m_editable = on; }
  bool editable() const { return m_editable; }

  /// Window pixels (x right, y up, from the lower left of the viewport) that the label text of `text`
  /// covers when its anchor projects to `anchor`: a built-in 5 x 7 font, glyphs 6 pixels apart, the text
  /// starting 6 pixels right of the anchor and centred on it vertically. Lower-case letters are drawn as
  /// capitals; characters the font lacks as a hollow box.
  static std::vector<Eigen::Vector2i> labelPixels(std::string const& text, Eigen::Vector2d const& anchor);

protected:
  /// Draws line pairs (or points) in the annotation's colour with the view's state.
  void drawPrimitives(GlView const& view, std::vector<Eigen::Vector3d> vertices, unsigned primitive, float pointSize = 1.f);
  /// Draws the label text next to the world point `anchor` when the label is visible and not empty.
  void drawLabel(GlView const& view, Eigen::Vector3d const& anchor);
  GL::VertexBuffer m_buffer;
  GL::VertexBuffer m_labelBuffer;

private:
  Eigen::Vector3d m_color{1, 1, 1};
  double m_alpha = 1.0;
  double m_lineWidth = 1.0;
  bool m_labelVisible = false;
  bool m_labelDepthTest = true;
  Eigen::Vector3d m_labelColor{1, 1, 1};
  std::string m_labelText;
  std::string m_name;
  bool m_editable = true;
};

class Gl3DObject : public GlAnnotation {
public:
  virtual Eigen::Vector3d center() const = 0;
  virtual Eigen::Vector3d extent() const = 0;
};

/// Annotations defined by a list of points (points, lines, polylines).
class GlPointBasedAnnotation : public GlAnnotation {
public:
  std::vector<Eigen::Vector3d> const& points() const { return m_points; }
  virtual void setPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }
  void setPointSize(float size) { m_pointSize = size; }
  float pointSize() const { return m_pointSize; }
  Eigen::AlignedBox3d bounds() const override;

protected:
  std::vector<Eigen::Vector3d> m_points;
  float m_pointSize = 5.f;
};

class GlPoint : public GlPointBasedAnnotation {
public:
  explicit GlPoint(Eigen::Vector3d const& p = Eigen::Vector3d::Zero()) { m_points = {p}; }
  void setPoint(Eigen::Vector3d const& p) { m_points = {p}; }
  void draw(GlView const& view) override;
  std::string typeName() const override { return "GlPoint"; }
};

/// A segment between its two points. The label sits at the end point, or at the middle with
/// setLabelAtCenter; setDrawEndPoints marks both ends with points of pointSize() pixels (none at size 0).
class GlLine : public GlPointBasedAnnotation {
public:
  GlLine(Eigen::Vector3d const& a = Eigen::Vector3d::Zero(), Eigen::Vector3d const& b = Eigen::Vector3d::Zero()) {
    m_points = {a, b};
  }
  void draw(GlView const& view) override;
  std::string typeName() const override { return "GlLine"; }
  void setLabelAtCenter(bool on) { m_labelAtCenter = on; }
  bool labelAtCenter() const { return m_labelAtCenter; }
  void setDrawEndPoints(bool on) { m_drawEndPoints = on; }
  bool drawEndPoints() const { return m_drawEndPoints; }
  /// Where the label is drawn.
  Eigen::Vector3d labelAnchor() const;

protected:
  void drawEndMarkers(GlView const& view);

private:
  bool m_labelAtCenter = false;
  bool m_drawEndPoints = false;
};

/// A line from its first point to its second with a head at the second: two strokes of headLength()
/// (a fifth of the shaft by default) at 25 degrees to the shaft, in the plane facing the camera.
class GlArrow : public GlLine {
public:
  using GlLine::GlLine;
  void draw(GlView const& view) override;
  std::string typeName() const override { return "GlArrow"; }
  void setHeadLength(double l) { m_headLength = l; }
  /// The head stroke length in world units; <= 0 means a fifth of the shaft.
  double headLength() const { return m_headLength; }
  /// The two head strokes' far ends for a camera looking along `viewDirection` (world).
  std::pair<Eigen::Vector3d, Eigen::Vector3d> headPoints(Eigen::Vector3d const& viewDirection) const;

private:
  double m_headLength = 0;
};

/// Connected line through its points; closed adds the segment from the last point back to the first.
class GlPolyLine : public GlPointBasedAnnotation {
public:
  explicit GlPolyLine(std::vector<Eigen::Vector3d> points = {}, bool closed = false) : m_closed(closed) {
    m_points = std::move(points);
  }
  void addPoint(Eigen::Vector3d const& p) { m_points.push_back(p); }
  void setClosed(bool on) { m_closed = on; }
  bool closed() const { return m_closed; }
  void draw(GlView const& view) override;
  std::string typeName() const override { return "GlPolyLine"; }

private:
  bool m_closed = false;
};

/// Circle of a centre, a radius and two in-plane axes (made orthonormal when drawn), drawn as a closed
/// polyline of `segments` vertices; the label sits at the point centre + radius * axis 1.
class GlCircle : public Gl3DObject {
public:
  GlCircle() = default;
  GlCircle(Eigen::Vector3d const& center, double radius) : m_center(center), m_radius(radius) {}
  void setCenter(Eigen::Vector3d const& c) { m_center = c; }
  void setRadius(double r) { m_radius = r; }
  void setAxes(Eigen::Vector3d const& a, Eigen::Vector3d const& b) {
    m_axis1 = a;
    m_axis2 = b;
  }
  void setSegments(int n) { m_segments = n < 3 ? 3 : n; }
  Eigen::Vector3d center() const override { return m_center; }
  double radius() const { return m_radius; }
  Eigen::Vector3d axis1() const { return m_axis1; }
  Eigen::Vector3d axis2() const { return m_axis2; }
  int segments() const { return m_segments; }
  Eigen::Vector3d extent() const override { return Eigen::Vector3d::Constant(2 * m_radius); }
  /// The vertices drawn, world coordinates (the matrix applied); the first is not repeated at the end.
  std::vector<Eigen::Vector3d> outline() const;
  Eigen::AlignedBox3d bounds() const override;
  void draw(GlView const& view) override;
  std::string typeName() const override { return "GlCircle"; }

private:
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  double m_radius = 1.0;
  Eigen::Vector3d m_axis1{1, 0, 0}, m_axis2{0, 1, 0};
  int m_segments = 64;
};

/// Triangle mesh drawn as its edges. Render mode and the draw-in-2-D switch are what projective
/// wrappers flip while they draw a mesh into a projection.
class GlMesh : public Gl3DObject {
public:
  void setTriangles(std::vector<Eigen::Vector3d> vertices, std::vector<Eigen::Vector3i> triangles);
  /// In the mesh's own coordinates; matrix() places them in the world.
  std::vector<Eigen::Vector3d> const& vertices() const { return m_vertices; }
  std::vector<Eigen::Vector3i> const& triangles() const { return m_triangles; }
  void draw(GlView const& view) override;
  Eigen::AlignedBox3d bounds() const override;
  Eigen::Vector3d center() const override;
  Eigen::Vector3d extent() const override;
  std::string typeName() const override { return "GlMesh"; }

  void setDrawIn2D(bool on) { m_drawIn2D = on; }
  bool drawIn2D() const { return m_drawIn2D; }
  void setRenderMode(int mode) { m_renderMode = mode; }
  int renderMode() const { return m_renderMode; }
  void setCrossSectionColor(Eigen::Vector4d const& c) { m_crossSectionColor = c; }
  Eigen::Vector4d crossSectionColor() const { return m_crossSectionColor; }

protected:
  /// The line vertices that draw() shows (pairs), in world coordinates.
  virtual std::vector<Eigen::Vector3d> edgeVertices() const;
  std::vector<Eigen::Vector3d> m_vertices;
  std::vector<Eigen::Vector3i> m_triangles;

private:
  bool m_drawIn2D = false;
  int m_renderMode = 0;
  Eigen::Vector4d m_crossSectionColor{1, 1, 1, 1};
};

/// An oriented box: centre, size (edge lengths) and orientation; updateMesh() rebuilds its edges.
class GlBox : public GlMesh {
public:
  GlBox();
  void setCenter(Eigen::Vector3d const& c) { m_center = c; }
  void setSize(Eigen::Vector3d const& s) { m_size = s; }
  void setOrientation(Eigen::Matrix3d const& r) { m_orientation = r; }
  Eigen::Vector3d center() const override { return m_center; }
  Eigen::Vector3d size() const { return m_size; }
  Eigen::Vector3d extent() const override { return m_size; }
  Eigen::Matrix3d orientation() const { return m_orientation; }
  /// RGBA; the alpha goes to the annotation's alpha.
  void setColor(Eigen::Vector4d const& c) {
    GlAnnotation::setColor(c.head<3>());
    setAlpha(c[3]);
  }
  using GlAnnotation::setColor;
  void updateMesh();
  /// The eight corners in world coordinates (x fastest, then y, then z).
  std::vector<Eigen::Vector3d> corners() const;
  std::string typeName() const override { return "GlBox"; }

protected:
  std::vector<Eigen::Vector3d> edgeVertices() const override;

private:
  Eigen::Vector3d m_center = Eigen::Vector3d::Zero();
  Eigen::Vector3d m_size = Eigen::Vector3d::Ones();
  Eigen::Matrix3d m_orientation = Eigen::Matrix3d::Identity();
  std::vector<Eigen::Vector3d> m_edges;
};

class GlPointCloud : public GlAnnotation {
public:
  /// Draws the cloud's points; owns it when `own`.
  GlPointCloud(PointCloud* cloud, bool own);
  ~GlPointCloud() override;
  PointCloud* pointCloud() const { return m_cloud; }
  void setPointSize(float s) { m_pointSize = s; }
  float pointSize() const { return m_pointSize; }
  void setShowIn2D(bool on) { m_showIn2D = on; }
  bool showIn2D() const { return m_showIn2D; }
  void draw(GlView const& view) override;
  Eigen::AlignedBox3d bounds() const override;
  std::string typeName() const override { return "GlPointCloud"; }
  GL::VertexBuffer const& buffer() const { return m_buffer; }

private:
  PointCloud* m_cloud;
  bool m_own;
  float m_pointSize = 1.f;
  bool m_showIn2D = false;
};

/// Named creators of GL objects from a data object and other GL objects (plug-ins add their own types).
class GlObjectFactory {
public:
  using Creator = std::function<std::unique_ptr<GlObject>(class Data*, std::vector<GlObject*> const&)>;
  static GlObjectFactory& get();
  void registerType(std::string const& name, Creator creator);
  bool has(std::string const& name) const;
  std::unique_ptr<GlObject> create(std::string const& name, Data* data, std::vector<GlObject*> const& objects) const;
  std::vector<std::string> names() const;

private:
  std::vector<std::pair<std::string, Creator>> m_creators;
};

}  // namespace Tessarin
