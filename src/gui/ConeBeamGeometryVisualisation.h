#pragma once
// Draws the acquisition geometry of a cone-beam projection set (or of a bare legacy geometry) in a 3-D
// view: per frame two detector edges, the rays from the source to the detector corners, the source
// position as a point and the projection image on the detector (8 strips on a cylindrical detector).
// Everything is computed anew at each draw from the geometry, the frame selection and the set's
// ConeBeamDisplayOptions; buildScene() does that on the CPU, draw() hands it to GL.
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "GL/GlObject.h"
#include "GL/VertexBuffer.h"
#include "geometry/ConeBeamDisplayOptions.h"

namespace Tessarin {
class GlSliceRendererImage;
class PointCloud;
class Selection;
class SharedImage;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometry;

class ConeBeamGeometryVisualisation : public SignalReceiver, public GlObject {
public:
  using RenderMode3d = ConeBeamDisplayOptions::RenderMode3d;

  explicit ConeBeamGeometryVisualisation(SharedImageSet& set);
  ConeBeamGeometryVisualisation(ConeBeamGeometry& geometry, int frameCount);
  ~ConeBeamGeometryVisualisation() override;

  void draw(GlView const& view) override;
  Eigen::AlignedBox3d bounds() const override;
  std::string typeName() const override { return "ConeBeamGeometryVisualisation"; }

  /// With a set that holds display options, their "renderMode3d" too. Without a set only Off and
  /// Trajectory are allowed (anything else becomes Trajectory).
  void setRenderMode(RenderMode3d mode);
  RenderMode3d renderMode() const { return m_mode; }
  SharedImageSet* set() const { return m_set; }

  /// Whether frame j is drawn in the mode (focus: the set's focus frame; selection null without a set).
  static bool shouldDrawFrame(int j, int focus, Selection const* selection, RenderMode3d mode);

  /// One image quad of a frame: the frame, the strip and its detector corners at (u0,0), (u1,0), (u0,1), (u1,1).
  struct ImageStrip {
    int frame;
    int strip, strips;
    Eigen::Vector3d c00, c10, c01, c11;
  };
  struct Scene {
    bool valid = false;
    RenderMode3d mode = ConeBeamDisplayOptions::Off;
    bool drawSource = true;
    bool fanBeam = false;
    double opacity = 1.0;
    std::vector<Eigen::Vector3d> lines;  ///< pairs
    std::vector<Eigen::Vector3f> colors;
    std::vector<Eigen::Vector3d> sources;
    std::vector<ImageStrip> images;
  };
  /// What draw() shows now. Creates default display options on the set when it has none.
  Scene buildScene() const;
  /// Whether draw() shows the scene's source positions as points: a fan beam has a source segment instead.
  bool drawsSourcePoints(Scene const& scene) const;

  /// Source points are drawn when set (and the parameters allow it).
  bool m_renderSource = true;
  /// Frames drawn for a legacy geometry; for a set only a buffer size hint.
  int m_frameCount = 0;

  GL::VertexBuffer const& lineBuffer() const { return m_lines; }

private:
  SharedImageSet* m_set = nullptr;
  ConeBeamGeometry* m_geometry = nullptr;
  RenderMode3d m_mode = ConeBeamDisplayOptions::Trajectory;
  GL::VertexBuffer m_lines{GL_STATIC_DRAW};
  std::unique_ptr<PointCloud> m_sourceCloud;
  std::unique_ptr<GlPointCloud> m_sourcePoints;
  std::unique_ptr<GlSliceRendererImage> m_renderer;
  std::map<SharedImage*, std::unique_ptr<SharedImageSet>> m_frameSets;
};

}  // namespace Tessarin::CT
