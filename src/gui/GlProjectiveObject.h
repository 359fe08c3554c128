#pragma once
// Draws a 3-D GL object into a 2-D view of an X-ray frame (view type 0) exactly where the frame's
// acquisition geometry projects it: the view's camera times the frame matrix is decomposed into a pinhole
// camera and rebuilt for a 1 x 1 image (near 10, far 10000). Cylindrical detectors are drawn in vertical
// strips of the viewport, each through its own homography. The wrapped object is borrowed; the switches a
// point cloud or a mesh needs for drawing in 2-D are set for the draw and restored afterwards.
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "GL/GlObject.h"

namespace Tessarin {
class ImageDescriptor;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class GlProjectiveObject : public GlObject {
public:
  GlProjectiveObject(GlObject& object, SharedImageSet const& set);
  /// No set: `m` maps world points to normalised device coordinates of `image`.
  GlProjectiveObject(GlObject& object, ImageDescriptor const& image, Eigen::Matrix4d const& m);
  ~GlProjectiveObject() override;

  void draw(GlView const& view) override;
  Eigen::AlignedBox3d bounds() const override { return {}; }
  std::string typeName() const override { return "GlProjectiveObject"; }

  GlObject& object() const { return m_object; }
  int which() const { return m_which; }
  void setWhich(int frame) { m_which = frame; }
  SharedImageSet const* set() const { return m_set; }
  /// World to millimetres from the image centre (without a set).
  Eigen::Matrix4d const& storedMatrix() const { return m_matrix; }

  /// The frame matrix L of the current frame (world to the centred image of the view).
  Eigen::Matrix4d frameMatrix() const;
  /// The rebuilt camera (projection, model-view) for a composite C = P M L.
  static std::pair<Eigen::Matrix4d, Eigen::Matrix4d> rebuildCamera(Eigen::Matrix4d const& composite);
  /// Vertical strips (x, width) of a viewport `width` pixels wide: floor(width / 10) pixels each (at least 1).
  static std::vector<std::pair<int, int>> strips(int width);

private:
  void drawPlain(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M);
  void drawCylindrical(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M, int frame);
  /// Legacy fan beam: one draw per viewport row, each row seen from its own shifted source.
  void drawFanBeam(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M, int frame);

  GlObject& m_object;
  SharedImageSet const* m_set = nullptr;
  Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
  int m_which = -1;
};

class GlProjectiveAnnotation : public GlAnnotation {
public:
  GlProjectiveAnnotation(GlAnnotation& annotation, SharedImageSet const& set);
  GlProjectiveAnnotation(GlAnnotation& annotation, ImageDescriptor const& image, Eigen::Matrix4d const& m);
  ~GlProjectiveAnnotation() override;

  void draw(GlView const& view) override;
  Eigen::AlignedBox3d bounds() const override { return {}; }
  std::string typeName() const override { return "GlProjectiveAnnotation"; }

  GlAnnotation& annotation() const { return m_annotation; }
  int which() const { return m_inner.which(); }
  void setWhich(int frame) { m_inner.setWhich(frame); }

  // The wrapped annotation's look: read from it and written to it (a setter on the wrapper alone would
  // never show).
  Eigen::Vector3d color() const override { return m_annotation.color(); }
  void setColor(Eigen::Vector3d const& c) override { m_annotation.setColor(c); }
  double alpha() const override { return m_annotation.alpha(); }
  void setAlpha(double a) override { m_annotation.setAlpha(a); }
  double lineWidth() const override { return m_annotation.lineWidth(); }
  void setLineWidth(double w) override { m_annotation.setLineWidth(w); }
  bool labelVisible() const override { return m_annotation.labelVisible(); }
  void setLabelVisible(bool v) override { m_annotation.setLabelVisible(v); }
  bool labelDepthTest() const override { return m_annotation.labelDepthTest(); }
  void setLabelDepthTest(bool v) override { m_annotation.setLabelDepthTest(v); }
  Eigen::Vector3d labelColor() const override { return m_annotation.labelColor(); }
  void setLabelColor(Eigen::Vector3d const& c) override { m_annotation.setLabelColor(c); }
  std::string labelText() const override { return m_annotation.labelText(); }
  void setLabelText(std::string const& t) override { m_annotation.setLabelText(t); }
  std::string name() const override { return m_annotation.name(); }
  void setName(std::string const& n) override { m_annotation.setName(n); }

private:
  GlAnnotation& m_annotation;
  GlProjectiveObject m_inner;
};

}  // namespace Tessarin::CT
