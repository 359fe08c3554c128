/*
 * Draws a wrapped object through a camera rebuilt from the view's own camera and the frame's
 * world-to-image matrix. draw is the entry: it sets the object's 2-D switches, picks one of three
 * paths and passes on the rebuilt projection and model-view. The plain path draws once, the
 * cylindrical path once per strip and the fan-beam path at most once per viewport row, each piece
 * with a corrected projection. Both piecewise paths fall back to the plain one when the geometry
 * gives no usable values. The annotation wrapper delegates its drawing to an inner projective
 * object.
 */
#include "gui/GlProjectiveObject.h"

#include "Core/Log.h"

#include <algorithm>
#include <cmath>

#include <Eigen/LU>

#include "Core/ScopeGuard.h"
#include "GL/GlView.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/ImageDescriptor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "geometry/DetectorPropertiesDataComponent.h"
#include "geometry/GeometryUtils.h"

namespace Tessarin::CT {

namespace {
// Scales normalised coordinates, -1 to 1, to lengths from the image centre: with an extent of 400
// the right edge, x = 1, lands at 200. The fourth row stays as it is, so this also works before
// the perspective division.
Eigen::Matrix4d halfExtent(Eigen::Vector3d const& e) {
  Eigen::Matrix4d d = Eigen::Matrix4d::Identity();
  d(0, 0) = e[0] / 2;
  d(1, 1) = e[1] / 2;
  d(2, 2) = e[2] / 2;
  return d;
}
}  // namespace

// Both the object and the set are borrowed and have to outlive this wrapper.
GlProjectiveObject::GlProjectiveObject(GlObject& object, SharedImageSet const& set) : m_object(object), m_set(&set) {}

GlProjectiveObject::GlProjectiveObject(GlObject& object, ImageDescriptor const& image, Eigen::Matrix4d const& m)
    : m_object(object), m_matrix(halfExtent(image.extent()) * m) {}

GlProjectiveObject::~GlProjectiveObject() = default;

// With cone-beam metadata the matrix is computed on each call, so a changed focus or geometry
// shows at the next draw. A negative m_which follows the set's focus, and a null image counts as
// extent 1. Otherwise the stored matrix is used, which is the identity for a set without metadata.
Eigen::Matrix4d GlProjectiveObject::frameMatrix() const {
  if (m_set && m_set->components().get<ConeBeamMetadata>()) {
    int const g = m_which < 0 ? m_set->focus() : m_which;
    SharedImage* img = m_set->get(g);
    Eigen::Vector3d e = img ? img->descriptor().extent() : Eigen::Vector3d::Ones();
    return halfExtent(e) * GeometryUtils::matrixGlToImageTopLeft(*m_set, g);
  }
  Eigen::Matrix4d L = m_matrix;
  // Reverses the y axis of the stored matrix; the branch above takes its matrix from GeometryUtils
  // without this step.
  L.row(1) *= -1;
  return L;
}

// The 3 x 4 matrix has no depth row, so the depth of C is dropped and the near and far planes
// define a new one. x and y keep the mapping of C.
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> GlProjectiveObject::rebuildCamera(Eigen::Matrix4d const& C) {
  ProjectiveGeometry::Matrix34d P = ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(C, 1, 1);
  Eigen::Matrix3d K, R;
  Eigen::Vector3d t;
  ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, false);
  Eigen::Matrix4d proj, mv;
  ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, 1, 1, 10, 10000, proj, mv, false);
  // A negative determinant means that R also mirrors. Negating the third row reverses the clip
  // depth and leaves x, y and w alone.
  if (R.determinant() < 0) proj.row(2) *= -1;
  return {proj, mv};
}

// The strips cover the width without gap or overlap, and the last one takes the remainder: 1005
// pixels give ten strips of 100 and one of 5. A width of 7 gives seven strips of 1, and 0 gives
// none.
std::vector<std::pair<int, int>> GlProjectiveObject::strips(int width) {
  std::vector<std::pair<int, int>> out;
  int const step = std::max(1, width / 10);
  for (int x = 0; x < width; x += step) out.emplace_back(x, std::min(step, width - x));
  return out;
}

void GlProjectiveObject::drawPlain(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M) {
  GlView::ViewStateGuard guard(view);
  view.viewState().setProjection(P);
  view.viewState().setModelView(M);
  m_object.draw(view);
}

// Needs a set with a detector component, which draw checks before coming here. Lengths are
// converted to the view's device units, so that the curve can be evaluated directly at viewport
// positions.
void GlProjectiveObject::drawCylindrical(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M,
                                         int frame) {
  auto const* detector = m_set->components().get<DetectorPropertiesDataComponent>();
  auto const* metadata = m_set->components().get<ConeBeamMetadata>();
  GL::ViewState const base = view.viewState();
  GL::Viewport const vp = base.viewport();
  // Detector centre, principal point and width in the view's device coordinates.
  Eigen::Matrix4d const C = base.modelViewProjection() * frameMatrix();
  auto rays = Utils::backproject(*m_set, frame, {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0, 0.5), Eigen::Vector2d(1, 0.5)},
                                 Utils::TextureCoordinates);
  if (rays.size() != 3) return drawPlain(view, P, M);
  Eigen::Vector3d const source = rays[0].start;
  auto device = [&](Eigen::Vector3d const& w) { return ProjectiveGeometry::projectGl(C, w); };
  Eigen::Vector3d const centre = device(rays[0].end);
  // The device width of the detector is that of the frame's image rectangle: the ends of a cylinder's rows
  // project closer together than its unrolled width, the more so the smaller its radius.
  SharedImage const* image = m_set->get(frame);
  double const ex = image ? image->descriptor().extent()[0] : 0;
  Eigen::Matrix4d const viewMatrix = base.modelViewProjection();
  double const w = ProjectiveGeometry::projectGl(viewMatrix, Eigen::Vector3d(ex / 2, 0, 0)).x() -
                   ProjectiveGeometry::projectGl(viewMatrix, Eigen::Vector3d(-ex / 2, 0, 0)).x();
  // The principal point: the image of the central ray's direction (a point at infinity).
  Eigen::Vector4d const vanishing = C * Eigen::Vector4d((rays[0].end - source).x(), (rays[0].end - source).y(),
                                                         (rays[0].end - source).z(), 0);
  Eigen::Vector3d const principal = vanishing.hnormalized();
  double const xc = centre.x();
  double const detSizeX = metadata ? metadata->geometry().detSizeX : 0;
  // Device units per unit of detector width; r, o and d below all have to use it.
  double const scale = detSizeX > 0 ? w / detSizeX : 1;
  double r = metadata ? metadata->geometry().sourceDetDistance : 0;
  // A radius stored for this frame wins over the source-detector distance, which would put the
  // cylinder's axis at the source.
  if (auto const& radii = detector->radii.value(); radii && frame < static_cast<int>(radii->size())) r = (*radii)[frame];
  double o = 0;
  if (frame < static_cast<int>(detector->curvedOffsets.value().size())) o = detector->curvedOffsets.value()[frame].x();
  r *= scale;
  o *= scale;
  double const d = (rays[0].end - source).norm() * scale;
  if (!(r > 0) || !(d > 0)) return drawPlain(view, P, M);
  // x runs along the unrolled detector, so (o + x - xc) / r is an angle and X the sideways
  // position of that point on the cylinder. Z is the magnification from there onto a flat plane at
  // distance d. With r = d = 1000, no offset and an angle of 0.1, the sideways distance is 99.8, Z
  // is 1.005 and the flat position 100.3, which is 1000 tan 0.1.
  auto X = [&](double x) { return r * std::sin((o + x - xc) / r) + xc; };
  auto Z = [&](double x) { return d / (r * std::cos((o + x - xc) / r) + d - r); };
  double const px = principal.x(), py = principal.y();
  for (auto [sx, sw] : strips(vp.width)) {
    double const x0 = 2.0 * sx / vp.width - 1, x1 = 2.0 * (sx + sw) / vp.width - 1;
    std::vector<Eigen::Vector3d> from, to;
    // The two strip edges at heights 1 and -1 give four point pairs, just enough to fix a
    // homography. Coordinates are relative to the principal point, since the magnification spreads
    // outwards from there.
    for (double x : {x0, x1}) {
      double const Xx = X(x) - px, z = Z(x);
      from.emplace_back(Xx, 1, 1);
      from.emplace_back(Xx, -1, 1);
      to.emplace_back(z * Xx, z, 1);
      to.emplace_back(z * Xx, -z, 1);
    }
    Eigen::Matrix3d G = ProjectiveGeometry::computeHomography2D(from, to);
    // The solver answers the identity when it fails: a strip it cannot map is drawn flat, and said so.
    bool mapped = std::abs(G(2, 2)) > 0 && G.allFinite();
    if (mapped) G /= G(2, 2);
    for (std::size_t k = 0; mapped && k < from.size(); ++k)
      mapped = ((G * from[k]).hnormalized() - to[k].hnormalized()).norm() <= 1e-6 * (1 + to[k].hnormalized().norm());
    if (!mapped) {
      Log::warn("CT.GlProjectiveObject", "frame {}: no homography for the detector strip at column {}; drawn as a flat detector",
                frame, sx);
      return drawPlain(view, P, M);
    }
    Eigen::Matrix4d G4 = Eigen::Matrix4d::Zero();
    G4.row(0) << G(0, 0), G(0, 1), 0, G(0, 2);
    G4.row(1) << G(1, 0), G(1, 1), 0, G(1, 2);
    // Used through its inverse, this entry shrinks depth by 1 - s, where s = |G(2, 0)| + |G(2,
    // 1)|. Within 1 of the principal point the division can enlarge it by at most 1 + s, so depth
    // stays in the clip range: for s = 0.1 the limit is 0.99.
    G4.row(2) << 0, 0, 1 / (1 - std::abs(G(2, 0)) - std::abs(G(2, 1))), 0;
    G4.row(3) << G(2, 0), G(2, 1), 0, G(2, 2);
    Eigen::Matrix4d Tp = Eigen::Matrix4d::Identity(), Tm = Eigen::Matrix4d::Identity();
    Tp.block<3, 1>(0, 3) = Eigen::Vector3d(px, py, 0);
    Tm.block<3, 1>(0, 3) = Eigen::Vector3d(-px, -py, 0);
    // A replaces the curve X by the straight line through its values at the two strip edges.
    double const a = (X(x1) - X(x0)) / (x1 - x0);
    Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
    A.row(0) << a, 0, 0, X(x0) - a * x0;
    double const q = static_cast<double>(vp.width) / sw;
    Eigen::Matrix4d S = Eigen::Matrix4d::Identity();
    // Stretches the strip to the full -1 to 1 range of its own viewport. For a width of 1000 and a
    // strip of 100 at 200, x0 is -0.6 and q is 10, so x0 maps to -1 and x1 = -0.4 to 1.
    S.row(0) << q, 0, 0, -q * x0 - 1;
    // The bracket leads from the curved detector to the flat one. P yields flat positions, hence
    // the inverse.
    Eigen::Matrix4d const projection = S * (Tp * G4 * Tm * A).inverse() * P;
    GlView::ViewStateGuard guard(view);
    view.viewState().setProjection(projection);
    view.viewState().setModelView(M);
    view.viewState().setViewport(vp.x + sx, vp.y, sw, vp.height);
    view.viewState().viewport().apply();
    m_object.draw(view);
  }
}

// Each viewport row shows the object in the plane through the source at that row's height, so rows
// do not diverge vertically. The object is shifted to bring that plane onto the central ray, and
// the row around the central ray is enlarged to fill a viewport one pixel high.
void GlProjectiveObject::drawFanBeam(GlView const& view, Eigen::Matrix4d const& P, Eigen::Matrix4d const& M, int frame) {
  ConeBeamGeometry const& geometry = m_set->components().get<ConeBeamMetadata>()->geometry();
  GL::ViewState const base = view.viewState();
  GL::Viewport const vp = base.viewport();
  Eigen::Matrix4d const C = base.modelViewProjection() * frameMatrix();
  auto rays = Utils::backproject(*m_set, frame, {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.5, 1.0)},
                                 Utils::TextureCoordinates);
  if (rays.size() != 2 || vp.height <= 0) return drawPlain(view, P, M);
  Eigen::Vector3d const source = rays[0].start, centre = rays[0].end;
  Eigen::Vector3d n = rays[1].end - centre;
  Eigen::Vector3d direction = centre - source;
  if (!(n.norm() > 0) || !(direction.norm() > 0)) return drawPlain(view, P, M);
  n.normalize();
  direction.normalize();
  auto device = [&](Eigen::Vector3d const& w) { return ProjectiveGeometry::projectGl(C, w); };
  double const y0 = device(centre).y();
  double const h = 2 * std::abs(device(rays[1].end).y() - y0);
  double const yc = (C * Eigen::Vector4d(direction.x(), direction.y(), direction.z(), 0)).hnormalized().y();
  if (!(h > 0) || !std::isfinite(yc)) return drawPlain(view, P, M);
  Eigen::Vector3d const planePoint = source + geometry.sourceDetDistance * direction;
  Eigen::AlignedBox3d const box = m_object.bounds();
  // An empty box has no meaningful corners to test, so such objects are drawn for every row, as
  // are point-based annotations.
  bool const neverSkip = dynamic_cast<GlPointBasedAnnotation*>(&m_object) != nullptr || box.isEmpty();
  int const H = vp.height;
  Eigen::Matrix4d D = Eigen::Matrix4d::Identity();
  // Maps y to H (y - yc), so a band of 2 / H around yc, one row high, fills the range -1 to 1.
  D.row(1) << 0, H, 0, -H * yc;
  for (int i = 0; i < H; ++i) {
    double const yi = 2.0 * i / H - 1;
    // Height of the row along n, in detector units. With H = 1000, y0 = 0, h = 2 and detSizeY =
    // 400, row 0 gives 200, row 500 gives 0 and row 750 gives -100.
    double const si = (y0 - yi) / h * geometry.detSizeY;
    if (!neverSkip) {
      // The row's plane misses the object: both box corners well on one side of it.
      Eigen::Vector3d const p = planePoint + si * n;
      // The product of the two signed distances must exceed 1, which keeps rows that pass close to
      // a corner: 0.5 and 1.5 give 0.75 and are drawn, 2 and 3 give 6 and are skipped.
      if (n.dot(box.min() - p) * n.dot(box.max() - p) > 1) continue;
    }
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.block<3, 1>(0, 3) = -si * n;
    GlView::ViewStateGuard guard(view);
    view.viewState().setProjection(D * P);
    view.viewState().setModelView(M * T);
    view.viewState().setViewport(vp.x, vp.y + i, vp.width, 1);
    view.viewState().viewport().apply();
    m_object.draw(view);
  }
}

void GlProjectiveObject::draw(GlView const& view) {
  if (!visible() || !m_object.visible() || view.type() != 0) return;
  Eigen::Matrix4d const C = view.viewState().modelViewProjection() * frameMatrix();
  auto const [P, M] = rebuildCamera(C);

  // Switches for drawing through a foreign projection, undone on every way out.
  m_object.m_foreignProjection = true;
  auto* cloud = dynamic_cast<GlPointCloud*>(&m_object);
  bool const cloudWas = cloud && cloud->showIn2D();
  if (cloud) cloud->setShowIn2D(true);
  auto* mesh = dynamic_cast<GlMesh*>(&m_object);
  bool const meshWas = mesh && mesh->drawIn2D();
  int const modeWas = mesh ? mesh->renderMode() : 0;
  if (mesh) {
    mesh->setDrawIn2D(true);
    mesh->setRenderMode(4);
  }
  Tessarin::Utils::ScopeGuard restore([&] {
    m_object.m_foreignProjection = false;
    if (cloud) cloud->setShowIn2D(cloudWas);
    if (mesh) {
      mesh->setDrawIn2D(meshWas);
      mesh->setRenderMode(modeWas);
    }
  });

  if (m_set && m_set->components().get<ConeBeamMetadata>()) {
    // Has to choose the same frame as frameMatrix, or the correction would belong to another frame
    // than the camera.
    int const g = m_which < 0 ? m_set->focus() : m_which;
    auto const* metadata = m_set->components().get<ConeBeamMetadata>();
    auto const* detector = m_set->components().get<DetectorPropertiesDataComponent>();
    // Curved detectors are handled only for non-legacy geometry and fan beams only for legacy
    // geometry, so at most one branch applies.
    if (!metadata->usingLegacyGeometry && detector &&
        detector->curvature.value() == DetectorPropertiesDataComponent::CYLINDRICAL)
      return drawCylindrical(view, P, M, g);
    if (metadata->usingLegacyGeometry && metadata->geometry().useFanBeam) return drawFanBeam(view, P, M, g);
  }
  drawPlain(view, P, M);
}

GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, SharedImageSet const& set)
    : m_annotation(annotation), m_inner(annotation, set) {}

GlProjectiveAnnotation::GlProjectiveAnnotation(GlAnnotation& annotation, ImageDescriptor const& image,
                                               Eigen::Matrix4d const& m)
    : m_annotation(annotation), m_inner(annotation, image, m) {}

GlProjectiveAnnotation::~GlProjectiveAnnotation() = default;

void GlProjectiveAnnotation::draw(GlView const& view) {
  // Checks the wrapper's own visibility; the inner draw then checks that of the wrapped
  // annotation.
  if (visible()) m_inner.draw(view);
}

}  // namespace Tessarin::CT
