/*
 * Turns a projection set, or a bare legacy geometry, into coloured line pairs, source positions
 * and image quads, and puts them on screen. buildScene gathers mode, selection and per-frame
 * matrices, then walks the frames and leaves out those without usable geometry; draw and bounds
 * each call it afresh, so no scene is kept between calls. With a set, the corners come from
 * backprojected rays; without one, from reprojecting the unit square through the frame's matrix.
 * What persists between draws is the line buffer, the point cloud, the slice renderer and one
 * single-frame set per image.
 */
#include "gui/ConeBeamGeometryVisualisation.h"

#include <cmath>

#include "Core/Log.h"
#include "GL/GL.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/PointCloud.h"
#include "Lib/Selection.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kDisplayCategory = "CT.ConeBeamDisplay.Controller";
using Mode = ConeBeamDisplayOptions::RenderMode3d;

bool hasNaN(Eigen::Matrix4d const& m) { return m.hasNaN(); }

// Decides on the picture alone, for frames that shouldDrawFrame has let through. In Image mode
// with frames 3 and 7 selected and focus 3, both get lines but only 3 carries its picture.
bool showsImage(int j, int focus, Selection const* selection, Mode mode) {
  switch (mode) {
    case ConeBeamDisplayOptions::Image: return j == focus;
    case ConeBeamDisplayOptions::Selection: return selection && selection->isSelected(j, Selection::EmptyIsFocus);
    case ConeBeamDisplayOptions::Everything:
    case ConeBeamDisplayOptions::Images: return true;
    default: return false;
  }
}
}  // namespace

ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(SharedImageSet& set)
    : m_frameCount(set.size()), m_set(&set) {}

ConeBeamGeometryVisualisation::ConeBeamGeometryVisualisation(ConeBeamGeometry& geometry, int frameCount)
    : m_frameCount(frameCount), m_geometry(&geometry) {}

ConeBeamGeometryVisualisation::~ConeBeamGeometryVisualisation() = default;

void ConeBeamGeometryVisualisation::setRenderMode(RenderMode3d mode) {
  if (m_set) {
    // buildScene reads the mode from the set's options when there are any, so storing it in m_mode
    // alone would not change the picture.
    if (auto* options = m_set->components().get<ConeBeamDisplayOptions>()) options->renderMode3d.setValue(mode);
  } else if (mode != ConeBeamDisplayOptions::Off && mode != ConeBeamDisplayOptions::Trajectory) {
    mode = ConeBeamDisplayOptions::Trajectory;
  }
  m_mode = mode;
}

// A missing or empty selection restricts nothing in Trajectory and Selection mode. Image mode
// falls back to the focus frame when the selection is empty, but passes each frame when there is
// no selection object. Off reaches the default branch and returns true, so the caller has to test
// for Off itself.
bool ConeBeamGeometryVisualisation::shouldDrawFrame(int j, int focus, Selection const* selection, RenderMode3d mode) {
  bool const none = !selection || selection->isNone();
  switch (mode) {
    case ConeBeamDisplayOptions::Outline: return j == focus;
    case ConeBeamDisplayOptions::Trajectory:
    case ConeBeamDisplayOptions::Selection: return none || selection->isSelected(j, Selection::EmptyIsNone);
    case ConeBeamDisplayOptions::Image:
      if (!selection) return true;
      if (!selection->isNone()) return selection->isSelected(j, Selection::EmptyIsNone);
      return j == focus;
    default: return true;
  }
}

ConeBeamGeometryVisualisation::Scene ConeBeamGeometryVisualisation::buildScene() const {
  Scene scene;
  ConeBeamMetadata* metadata = nullptr;
  ConeBeamGeometry const* legacy = m_geometry;
  int frameCount = m_frameCount;
  int focus = 0;
  std::optional<Selection> selection;
  std::vector<std::optional<GeometryUtils::FullGeometryRepresentation>> perFrame;
  bool cylindrical = false;
  if (m_set) {
    metadata = m_set->components().get<ConeBeamMetadata>();
    if (!metadata) {
      Log::error(kDisplayCategory, "Missing ConeBeamMetadata data component");
      return scene;
    }
    if (auto* options = m_set->components().get<ConeBeamDisplayOptions>()) {
      scene.mode = options->renderMode3d.value();
      scene.drawSource = options->renderSource.value();
      scene.opacity = options->sliceOpacity.value();
    } else {
      auto& created = m_set->components().getOrCreate<ConeBeamDisplayOptions>();
      scene.mode = m_mode;
      scene.drawSource = created.renderSource.value();
      scene.opacity = created.sliceOpacity.value();
    }
    frameCount = m_set->size();
    focus = m_set->focus();
    selection = m_set->selection();
    auto const* detector = m_set->components().get<DetectorPropertiesDataComponent>();
    if (metadata->usingLegacyGeometry) {
      legacy = &metadata->geometry();
      scene.fanBeam = legacy->useFanBeam;
    } else {
      // Null selects the per-frame branch in the loop below, where a frame without a
      // representation is skipped while j keeps counting.
      legacy = nullptr;
      perFrame = GeometryUtils::perFrameGeometry(*m_set);
      scene.fanBeam = detector && detector->curvature.value() == DetectorPropertiesDataComponent::FANFLAT;
    }
    cylindrical = detector && detector->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL;
  } else {
    if (!m_geometry) return scene;
    scene.mode = m_mode;
    scene.drawSource = m_renderSource;
  }
  scene.valid = true;
  Selection const* sel = selection ? &*selection : nullptr;
  Eigen::Vector3f const yellow(1, 1, 0);
  // Fourteen vertices is the fan-beam maximum per frame: 4 for the detector edges, 2 for the
  // source segment, 8 for the rays. A cone beam needs 12. The max keeps a negative count from
  // becoming a huge unsigned size.
  scene.lines.reserve(static_cast<std::size_t>(std::max(0, frameCount)) * 14);
  scene.colors.reserve(scene.lines.capacity());

  for (int j = 0; j < frameCount; ++j) {
    Eigen::Matrix4d P;
    double width = 0;
    if (legacy) {
      P = legacy->matrix(j, frameCount);
      width = legacy->detSizeX;
    } else {
      if (j >= static_cast<int>(perFrame.size()) || !perFrame[j]) continue;
      P = GeometryUtils::matrixGlToImage(*perFrame[j]);
      if (SharedImage* img = m_set->get(j)) width = img->descriptor().extent()[0];
    }
    // One NaN would spread into the line buffer and the bounding box, so the frame is dropped
    // whole, source included.
    if (hasNaN(P)) continue;
    if (scene.fanBeam) {
      Eigen::FullPivLU<Eigen::Matrix4d> lu(P);
      if (lu.isInvertible()) {
        Eigen::Matrix4d inv = lu.inverse();
        width = ((inv * Eigen::Vector4d(-1, 0, 1, 1)).hnormalized() - (inv * Eigen::Vector4d(1, 0, 1, 1)).hnormalized()).norm();
      }
    }
    bool const isFocus = m_set && j == focus;
    // Source positions of every valid frame, whether or not the frame is drawn.
    if (scene.drawSource) {
      if (m_set) {
        auto rays = Utils::backproject(*m_set, j, {Eigen::Vector2d(0, 0)}, Utils::TextureCoordinates);
        if (!rays.empty()) scene.sources.push_back(rays[0].start);
      } else {
        Eigen::FullPivLU<Eigen::Matrix4d> lu(P);
        // The source is the point that P maps to x = y = w = 0, so the inverse applied to (0, 0,
        // 1, 0) yields it. A singular P adds no point.
        if (lu.isInvertible()) scene.sources.push_back((lu.inverse() * Eigen::Vector4d(0, 0, 1, 0)).hnormalized());
      }
    }
    if (scene.mode == ConeBeamDisplayOptions::Off || !shouldDrawFrame(j, focus, sel, scene.mode)) continue;

    Eigen::Vector3d c[4], sourceMinus, sourcePlus, source;
    // A flat quad cannot follow a curved detector, so a cylindrical one is cut into 8 strips along
    // u. That takes 9 columns of two points, 18 rays; otherwise 4 rays do.
    int const strips = (m_set && cylindrical) ? 8 : 1;
    std::vector<std::array<Eigen::Vector3d, 4>> stripCorners;
    if (m_set) {
      std::vector<Eigen::Vector2d> pts;
      for (int k = 0; k <= strips; ++k) {
        pts.emplace_back(double(k) / strips, 0.0);
        pts.emplace_back(double(k) / strips, 1.0);
      }
      auto rays = Utils::backproject(*m_set, j, pts, Utils::TextureCoordinates);
      // The fixed indices below rely on one ray per point in the order given; a shorter answer
      // would be read past its end.
      if (rays.size() != pts.size()) continue;
      // Corners run round the detector: (0,0), (0,1), (1,1), (1,0). With 8 strips the last two are
      // rays 17 and 16, with one strip rays 3 and 2.
      c[0] = rays[0].end;
      c[1] = rays[1].end;
      c[2] = rays[2 * strips + 1].end;
      c[3] = rays[2 * strips].end;
      sourceMinus = rays[0].start;
      sourcePlus = rays[1].start;
      source = rays[0].start;
      // Strip k lies between columns k and k + 1, stored in ImageStrip order. For k = 3 that is
      // rays 6, 8, 7, 9, covering u from 0.375 to 0.5.
      for (int k = 0; k < strips; ++k)
        stripCorners.push_back({rays[2 * k].end, rays[2 * k + 2].end, rays[2 * k + 1].end, rays[2 * k + 3].end});
    } else {
      if (!(width > 0)) continue;
      Eigen::Vector2d const n[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        auto [point, src] = ProjectiveGeometry::reproject(P, n[i], width);
        c[i] = point;
        source = src;
        ok = ok && !point.hasNaN();
      }
      if (!ok) continue;
      Eigen::Vector3d half = 0.5 * (c[1] - c[0]);
      sourceMinus = source - half;
      sourcePlus = source + half;
      stripCorners.push_back({c[0], c[3], c[1], c[2]});
    }
    Eigen::Vector3f const detectorColor = isFocus ? Eigen::Vector3f(1, 1, 1) : Eigen::Vector3f(0.5f, 1, 1);
    auto add = [&](Eigen::Vector3d const& p, Eigen::Vector3f const& col) {
      scene.lines.push_back(p);
      scene.colors.push_back(col);
    };
    // GL_LINES takes vertices in pairs, so the four corners give two edges, c[0] to c[1] and c[2]
    // to c[3], the sides at u = 0 and u = 1.
    for (int i = 0; i < 4; ++i) add(c[i], detectorColor);
    if (!scene.fanBeam) {
      for (int i = 0; i < 4; ++i) {
        add(source, yellow);
        add(c[i], detectorColor);
      }
    } else {
      // Each end of the source segment is joined to the two corners on its own side: sourceMinus
      // to those at v = 0, sourcePlus to those at v = 1.
      add(sourceMinus, yellow);
      add(sourcePlus, yellow);
      add(sourceMinus, yellow), add(c[0], detectorColor);
      add(sourceMinus, yellow), add(c[3], detectorColor);
      add(sourcePlus, yellow), add(c[1], detectorColor);
      add(sourcePlus, yellow), add(c[2], detectorColor);
    }
    if (m_set && showsImage(j, focus, sel, scene.mode))
      for (int k = 0; k < static_cast<int>(stripCorners.size()); ++k)
        scene.images.push_back({j, k, strips, stripCorners[k][0], stripCorners[k][1], stripCorners[k][2], stripCorners[k][3]});
  }
  return scene;
}

void ConeBeamGeometryVisualisation::draw(GlView const& view) {
  Scene scene = buildScene();
  if (!scene.valid) return;
  glEnable(GL_DEPTH_TEST);
  // Images first: the lines on the detector edges then stay visible (polygon offset pushes the images back).
  if (!scene.images.empty()) {
    if (!m_renderer) {
      m_renderer = std::make_unique<GlSliceRendererImage>(false);
      m_renderer->setIgnoreMatrix(true);
    }
    DisplayOptions2d options = m_set->components().getOrCreate<DisplayOptions2d>();
    options.p_alpha.setValue(scene.opacity);
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(4, 4);
    for (ImageStrip const& s : scene.images) {
      SharedImage* img = m_set->get(s.frame);
      // The renderer takes a set and an index, so each image gets a one-frame set, kept for later
      // draws and shared by the strips of the frame. A null image leaves a null entry, caught just
      // below.
      auto& cached = m_frameSets[img];
      if (!cached && img) cached = std::make_unique<SharedImageSet>(m_set->getShared(s.frame));
      if (!cached) {
        Log::error(kDisplayCategory, "Data for GlProjectionAnnotation is nullptr");
        continue;
      }
      if (!cached->get(0)) {
        Log::error(kDisplayCategory, "Missing data for GlProjectionAnnotation");
        continue;
      }
      Eigen::Vector3d u = s.c10 - s.c00, v = s.c01 - s.c00;
      double const lu = u.norm(), lv = v.norm();
      if (!(lu > 0) || !(lv > 0)) continue;
      Slice slice;
      // Slice pose: unit u, unit v, their cross product as normal, and the mean of the corners as
      // centre. Corners (0,0,0), (4,0,0), (0,2,0), (4,2,0) give centre (2,1,0), halfWidth 2 and
      // halfHeight 1.
      slice.matrix.setIdentity();
      slice.matrix.block<3, 1>(0, 0) = u / lu;
      slice.matrix.block<3, 1>(0, 1) = v / lv;
      slice.matrix.block<3, 1>(0, 2) = (u / lu).cross(v / lv);
      slice.matrix.block<3, 1>(0, 3) = 0.25 * (s.c00 + s.c10 + s.c01 + s.c11);
      slice.halfWidth = lu / 2;
      slice.halfHeight = lv / 2;
      slice.textureU0 = double(s.strip) / s.strips;
      slice.textureU1 = double(s.strip + 1) / s.strips;
      m_renderer->draw(view, *cached, options, slice, 0);
    }
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
  // In Images mode the scene still has lines, which bounds uses, but none are shown; the buffer is
  // emptied then.
  if (!scene.lines.empty() && scene.mode != ConeBeamDisplayOptions::Off && scene.mode != ConeBeamDisplayOptions::Images) {
    m_lines.setData(scene.lines, {}, scene.colors);
    if (auto* pipeline = GL::FixedFunctionPipeline::get(); pipeline && pipeline->enable(view.viewState(), 1)) {
      m_lines.draw(GL_LINES);
      pipeline->disable();
    }
  } else {
    m_lines.setData({}, {}, {});
  }
  // "Off" draws nothing, source points included.
  if (drawsSourcePoints(scene)) {
    // GlPointCloud is built once on this raw pointer, so later draws replace the points inside the
    // cloud and not the cloud itself.
    if (!m_sourceCloud) m_sourceCloud = std::make_unique<PointCloud>(scene.sources);
    else m_sourceCloud->setPoints(scene.sources);
    if (!m_sourcePoints) m_sourcePoints = std::make_unique<GlPointCloud>(m_sourceCloud.get(), false);
    m_sourcePoints->setPointSize(5);
    m_sourcePoints->setColor(Eigen::Vector3d(1, 1, 0));
    m_sourcePoints->draw(view);
  }
  glDisable(GL_DEPTH_TEST);
}

bool ConeBeamGeometryVisualisation::drawsSourcePoints(Scene const& scene) const {
  return scene.valid && m_renderSource && scene.drawSource && !scene.fanBeam && !scene.sources.empty() &&
         scene.mode != ConeBeamDisplayOptions::Off;
}

// An invalid scene, or one without lines as in Off mode, returns Eigen's empty box, which callers
// have to expect. Source positions need no extra step, as the drawn rays begin there.
Eigen::AlignedBox3d ConeBeamGeometryVisualisation::bounds() const {
  Eigen::AlignedBox3d box;
  Scene scene = buildScene();
  if (!scene.valid) return box;
  for (auto const& p : scene.lines) box.extend(p);
  return box;
}

}  // namespace Tessarin::CT
