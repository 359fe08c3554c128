/*
 * Lets the user set the pose by hand; each way ends in setIsoMatrix on the cone-beam geometry
 * followed by the driver's geometryChanged signal. In the 3-D view, a mesh manipulator drives a
 * proxy object whose matrix is the inverse of the iso-matrix. In an X-ray view, mouse and wheel
 * events are turned into a new model matrix for the working shot, from which the iso-matrix is
 * solved. A drag is computed from the matrix saved at the button press, so its steps do not add
 * up. The view interaction turns about its own pivot, whereas the panel's marker edits the
 * rotation centre held by the driver.
 */
#include "gui/XRay2D3DRegistrationManualInitializationController.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Lib/MemImage.h"
#include "Lib/MeshProcessing.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/QtHelpers.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "gui/GlProjectiveObject.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

namespace Tessarin::CT {

using Manual = XRay2D3DRegistrationManualInitializationController;

// The tool-button texts share the translations of the panel base.
constexpr char kPanelContext[] = "XRay2D3DRegistrationInitializationController";

namespace {

// The driver is reached through the concrete initialization types, so each is tried in turn. Any
// other type gives null, which the panel's methods check for.
XRay2D3DRegistrationAlgorithm* manualDriverOf(XRay2D3DRegistrationInitialization& init) {
  if (auto* pd = dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(&init)) return &pd->driver();
  if (auto* kp = dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(&init)) return &kp->driver();
  return nullptr;
}

SharedImageSet const& manualVolumeOf(XRay2D3DRegistrationAlgorithm* driver) {
  // Static, so that the returned reference stays valid after the call when there is no driver or
  // no volume.
  static SharedImageSet const none;
  return driver && driver->registrationVolume() ? *driver->registrationVolume() : none;
}

Eigen::Matrix4d manualTranslate(Eigen::Vector3d const& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

// Right-handed rotation by `degrees` about u through the origin (u taken as given).
Eigen::Matrix4d manualRot(Eigen::Vector3d const& u, double degrees) {
  // Rodrigues' formula, with ux as the cross-product matrix of u. For u = (0, 0, 1) and 90
  // degrees, c = 0 and s = 1, so (1, 0, 0) goes to (0, 1, 0). The result is a rotation only if u
  // has length 1.
  double const phi = degrees * M_PI / 180, c = std::cos(phi), s = std::sin(phi);
  Eigen::Matrix3d ux;
  ux << 0, -u.z(), u.y(), u.z(), 0, -u.x(), -u.y(), u.x(), 0;
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = c * Eigen::Matrix3d::Identity() + s * ux + (1 - c) * u * u.transpose();
  return m;
}

// A zero vector is returned unchanged, so callers get no division by zero but must not count on
// unit length.
Eigen::Vector3d manualNormalized(Eigen::Vector3d const& v) { return v.norm() > 0 ? Eigen::Vector3d(v.normalized()) : v; }

}  // namespace

// --- pose proxy ---------------------------------------------------------------------------------------------

Manual::CBGeometryWrapper::CBGeometryWrapper(ConeBeamGeometry& geometry, SharedImageSet const& volume)
    : m_geometry(geometry), m_volume(volume) {}

Manual::CBGeometryWrapper::~CBGeometryWrapper() = default;

// An empty extent at the origin: both corners are the same point. The size of the proxy is
// reported by extent() instead.
Eigen::AlignedBox3d Manual::CBGeometryWrapper::bounds() const {
  return Eigen::AlignedBox3d(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
}

// The manipulator moves the volume, whereas the iso-matrix describes the opposite direction, hence
// the inverse. The geometry is changed before the signal, because receivers read the pose from
// there.
void Manual::CBGeometryWrapper::setMatrix(Eigen::Matrix4d const& m) {
  m_geometry.setIsoMatrix(m.inverse());
  signalMatrixChanged.emitSignal();
}

// The pose is read from the geometry at each call, so changes made elsewhere show up here. An
// iso-matrix that shifts by (0, 0, -50) appears as an object shifted by (0, 0, 50).
Eigen::Matrix4d Manual::CBGeometryWrapper::matrix() const {
  m_cached = m_geometry.isoMatrix().inverse();
  return m_cached;
}

Eigen::Vector3d Manual::CBGeometryWrapper::extent() const {
  SharedImage const* img = m_volume.get(-1);
  // Five times the volume's size: 200 along an axis is reported as 1000. Without an image the
  // extent is zero.
  return img ? Eigen::Vector3d(5 * img->descriptor().extent()) : Eigen::Vector3d::Zero();
}

// --- panel --------------------------------------------------------------------------------------------------

Manual::XRay2D3DRegistrationManualInitializationController(ConeBeamGeometry& geometry, QWidget* parent,
                                                           ImageView2D& view, ViewGroup& viewGroup,
                                                           XRay2D3DRegistrationInitialization& initialization,
                                                           MainWindowBase& mainWindow)
    : XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow),
      m_geometry(geometry),
      m_driver(manualDriverOf(initialization)),
      m_proxy(geometry, manualVolumeOf(m_driver)) {
  // Created without a parent; adding them to the row's layout below gives them one, and with it an
  // owner.
  m_rotate = new QToolButton();
  m_translate = new QToolButton();

  auto* marker = new GlPoint();
  marker->setVisible(false);
  marker->setColor(Eigen::Vector3d(1, 0, 0));
  marker->setLabelText("Rotation center");
  Manipulator* markerManipulator = m_mainWindow.annotationModel().createDefaultManipulator(marker);
  // The marker is allocated here and passed with true, while m_proxy, a member of the panel, is
  // passed with false further down.
  m_rotationCenter = std::make_unique<Interactive<GlPoint, Manipulator>>(marker, markerManipulator, true);
  if (markerManipulator) {
    markerManipulator->setOptions(Manipulator::AllOptions);
    markerManipulator->addListener(this);
  }

  // Forwards a pose change made with the 3-D manipulator to everything that listens to the driver.
  m_proxy.signalMatrixChanged.connect(this, [this] {
    if (m_driver) m_driver->geometryChanged.emitSignal();
  });

  m_meshManipulator = new MeshManipulator(m_proxy);
  // Mode 0 is neither tool; the buttons below select 1 for translating and 2 for rotating.
  m_meshManipulator->setMode(0);
  m_proxyObject = std::make_unique<Interactive<CBGeometryWrapper, MeshManipulator>>(&m_proxy, m_meshManipulator, false);

  m_translate->setText(QCoreApplication::translate(kPanelContext, "Translate"));
  m_translate->setToolTip(QCoreApplication::translate(kPanelContext, "Translate"));
  m_translate->setIcon(QtHelpers::generateMultiSizeIcon({"MeshTranslate"}));
  m_translate->setCheckable(true);
  m_rotate->setText(QCoreApplication::translate(kPanelContext, "Rotate"));
  m_rotate->setToolTip(QCoreApplication::translate(kPanelContext, "Rotate"));
  m_rotate->setIcon(QtHelpers::generateMultiSizeIcon({"MeshRotate"}));
  m_rotate->setCheckable(true);
  m_reset = new QToolButton(this);
  m_reset->setText(QCoreApplication::translate(kPanelContext, "Reset"));
  m_reset->setToolTip(QCoreApplication::translate(kPanelContext, "Reset"));
  m_reset->setIcon(QtHelpers::generateMultiSizeIcon({"IconRemove"}));

  connect(m_reset, &QToolButton::clicked, this, [this] { onReset(); });
  connect(m_translate, &QToolButton::clicked, this, [this](bool checked) {
    m_meshManipulator->setMode(checked ? 1 : 0);
    // setChecked does not emit clicked, so the other button's handler does not run and cannot put
    // the mode back to 0.
    if (checked) m_rotate->setChecked(false);
    if (InteractiveView* v = m_viewGroup.view3D()) v->requestUpdate();
  });
  connect(m_rotate, &QToolButton::clicked, this, [this](bool checked) {
    m_meshManipulator->setMode(checked ? 2 : 0);
    if (checked) m_translate->setChecked(false);
    if (InteractiveView* v = m_viewGroup.view3D()) v->requestUpdate();
  });

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* row = new QWidget(this);
  auto* h = new QHBoxLayout(row);
  for (QToolButton* b : {m_translate, m_rotate, m_reset}) {
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    h->addWidget(b);
  }
  layout->addWidget(row);
  m_moveToCenter = new QPushButton("Move to center", this);
  m_showRotationCenter = new QPushButton("Show rotation center", this);
  m_showRotationCenter->setCheckable(true);
  layout->addWidget(m_moveToCenter);
  layout->addWidget(m_showRotationCenter);
  connect(m_moveToCenter, &QPushButton::clicked, this, [this] { onMoveToCenter(); });
  // The point is fetched from the driver at each click, so the marker appears at the current
  // rotation centre.
  connect(m_showRotationCenter, &QPushButton::clicked, this, [this](bool checked) {
    if (!m_rotationCenter || !m_driver) return;
    m_rotationCenter->object()->setVisible(checked);
    m_rotationCenter->object()->setPoint(m_driver->rotationCenter());
  });

  // The marker also follows pose changes that come from elsewhere, such as the X-ray views or a
  // reset.
  if (m_driver) m_driver->geometryChanged.connect(this, [this] { refreshRotationCenter(); });

  if (InteractiveView* v = m_viewGroup.view3D()) v->addObject(&m_proxy);
  m_viewGroup.addObject(marker);
}

Manual::~XRay2D3DRegistrationManualInitializationController() {
  // The views drop the proxy and the marker first, because both are about to be destroyed.
  if (InteractiveView* v = m_viewGroup.view3D()) v->removeObject(&m_proxy);
  m_viewGroup.removeObject(m_rotationCenter->object());
  m_proxyObject.reset();  // with the mesh manipulator
  // The manipulator is gone with its wrapper, so the plain pointer must not be used any more.
  m_meshManipulator = nullptr;
  m_rotationCenter.reset();
  disconnectAll();
}

// Affects only the 3-D handles; the rotation centre marker follows its own button.
void Manual::setAnnotationsVisible(bool visible) { m_meshManipulator->setVisible(visible); }

void Manual::onManipulatorEvent(Manipulator* manipulator, void* event) {
  if (!event || *static_cast<int const*>(event) == Manipulator::Hovered) return;
  // The panel listens for the marker alone, so events of other manipulators are ignored.
  if (!m_rotationCenter || !m_driver || manipulator != m_rotationCenter->manipulator()) return;
  auto const& pts = m_rotationCenter->object()->points();
  // The list can be empty, for instance before the marker has been given a point.
  if (!pts.empty()) m_driver->setRotationCenter(pts.front());
}

void Manual::refreshRotationCenter() {
  if (!m_rotationCenter || !m_driver) return;
  m_rotationCenter->object()->setVisible(m_showRotationCenter->isChecked());
  m_rotationCenter->object()->setPoint(m_driver->rotationCenter());
}

// Goes back to the geometry saved at initialization if there is one, otherwise to the starting
// geometry of the first nested registration. With neither, the pose stays as it is, but the signal
// is still sent.
void Manual::onReset() {
  if (!m_driver) return;
  if (auto const& saved = m_driver->initializedGeometry()) m_geometry.setIsoMatrix(saved->isoMatrix());
  else if (Gl2D3DRegistration* level0 = m_driver->nestedRegAlg(0))
    m_geometry.setIsoMatrix(level0->initialGeometry().isoMatrix());
  m_driver->geometryChanged.emitSignal();
}

// Keeps the rotation and replaces the translation so that c, the volume's position, lands on the
// origin: R * c - R * c = 0. With no rotation and c = (10, 0, 0), the new translation is (-10, 0,
// 0). The previous translation is dropped.
void Manual::onMoveToCenter() {
  if (!m_driver || !m_driver->registrationVolume() || !m_driver->registrationVolume()->get(0)) return;
  Eigen::Matrix4d const I = m_geometry.isoMatrix();
  Eigen::Vector3d const c = m_driver->registrationVolume()->get(0)->matrix().inverse().block<3, 1>(0, 3);
  Eigen::Matrix4d N = Eigen::Matrix4d::Identity();
  N.block<3, 3>(0, 0) = I.block<3, 3>(0, 0);
  N.block<3, 1>(0, 3) = -I.block<3, 3>(0, 0) * c;
  m_geometry.setIsoMatrix(N);
  m_driver->geometryChanged.emitSignal();
}

// --- interaction in the X-ray views -------------------------------------------------------------------------

using Interaction = Manual::ManualInitializationViewInteraction;

Interaction::ManualInitializationViewInteraction(ImageView2D& view, XRay2D3DRegistrationAlgorithm& driver,
                                                 MainWindowBase& mainWindow, int shotIndex)
    : ViewInteraction(view), m_shotIndex(shotIndex), m_view2D(view), m_driver(driver), m_mainWindow(mainWindow) {
  // The pivot starts at the volume's position in the world; without a volume the member keeps its
  // default.
  if (SharedImageSet* v = driver.registrationVolume(); v && v->get(0))
    m_pivot = v->get(0)->matrixToWorld().block<3, 1>(0, 3);
  m_marker = std::make_unique<GlPoint>();
  m_marker->setVisible(false);
  // The projected marker draws m_marker as seen in a shot, so m_marker has to exist first.
  m_projectedMarker = std::make_unique<GlProjectiveObject>(*m_marker, driver.shots());
  m_projectedMarker->setWhich(shotIndex);
  m_marker->setPoint(m_pivot);
  m_marker->setPointSize(5.0f);
  m_view2D.glView()->addObject(m_projectedMarker.get());
}

// Reverse order of construction: out of the view, then the projected marker, then the point it is
// built on.
Interaction::~ManualInitializationViewInteraction() {
  m_view2D.glView()->removeObject(m_projectedMarker.get());
  m_projectedMarker.reset();
  m_marker.reset();
}

// A negative index makes workingShot follow the focus instead of a fixed shot.
void Interaction::setSisIndex(int index) {
  m_shotIndex = index;
  m_projectedMarker->setWhich(index);
}

// Pivot and marker are always set together, so the marker shows the point about which the next
// step turns.
void Interaction::setPivot(Eigen::Vector3d const& p) {
  m_pivot = p;
  m_marker->setPoint(p);
}

// With index -1 and focus 2 the result is 2; with index 0 it is 0, whatever the focus.
int Interaction::workingShot() const { return m_shotIndex >= 0 ? m_shotIndex : m_driver.shots().selection().focus(); }

// Gives the ray through the pivot, from source to detector, by projecting the pivot into the
// working shot and backprojecting the result. There is no ray if the projection is not finite or
// backprojection yields nothing, and callers then skip the step.
std::optional<Geometry::LineSegment> Interaction::pivotRay() const {
  SharedImageSet& S = m_driver.shots();
  int const c = workingShot();
  auto uv = Utils::project(S, c, {m_pivot}, Utils::TextureCoordinates);
  if (uv.empty() || !uv[0].allFinite()) return std::nullopt;
  auto rays = Utils::backproject(S, c, {uv[0]}, Utils::TextureCoordinates);
  if (rays.empty()) return std::nullopt;
  return Geometry::LineSegment(rays[0].start, rays[0].end);
}

// Makes T the model matrix of the working shot. The iso-matrix is common to all shots, so a step
// in one view moves the pose in the others as well.
void Interaction::applyStep(Eigen::Matrix4d const& T) {
  auto* meta = ConeBeamMetadata::get(m_driver.shots());
  if (!meta) return;
  ConeBeamGeometry& G = meta->geometry();
  int const c = workingShot(), n = m_driver.numShots();
  // M(c) I^-1 is the frame's pose without the iso-matrix, so the new model matrix of the shot is T.
  Eigen::Matrix4d const frame = G.modelMatrix(c, n) * G.isoMatrix().inverse();
  // Since the model matrix is frame * iso, the new one becomes frame * frame^-1 * T = T.
  G.setIsoMatrix(frame.inverse() * T);
  m_driver.geometryChanged.emitSignal();
}

// Builds a motion Q about the pivot and appends it to the matrix saved at the press, so repeated
// calls during a drag replace each other. Callers must have set m_pressModelMatrix.
Eigen::Matrix4d Interaction::transformation(Eigen::Vector3d const& t, Eigen::Vector3d const& angles,
                                            std::optional<Eigen::Vector3d> axis) const {
  Eigen::Vector3d const& p = m_pivot;
  Eigen::Matrix4d Q;
  if (axis) {
    // With an axis, only t.z (shift along it) and angles.x (turn about it) are used. For p = (1,
    // 2, 3), axis (0, 0, 1), t.z = 5 and no turn, the pivot moves to (1, 2, 8).
    Q = manualTranslate(p + t.z() * *axis) * manualRot(*axis, angles.x()) * manualTranslate(-p);
  } else {
    // The columns of N are the view's axes expressed in volume space, so t and the angles are
    // relative to the screen. Read from the right: pivot to the origin, turns about y, x and z,
    // then back with the shift.
    Eigen::Matrix3d const N = m_pressModelMatrix.inverse().block<3, 3>(0, 0);
    Q = manualTranslate(p + N * t) * manualRot(N.col(2), angles.z()) * manualRot(N.col(0), angles.x()) * manualRot(N.col(1), angles.y()) *
        manualTranslate(-p);
  }
  return m_pressModelMatrix * Q;
}

bool Interaction::sceneEvent(QEvent* e) {
  if (e->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(e)->key() == Qt::Key_Space) {
    m_active = !m_active;
    m_marker->setVisible(m_active);
    return false;  // the key stays available to others
  }
  // Until Space has switched the mode on, events are passed on untouched.
  if (!m_active) return false;
  auto* meta = ConeBeamMetadata::get(m_driver.shots());
  if (!meta) return false;
  ConeBeamGeometry& G = meta->geometry();
  int const c = workingShot(), n = m_driver.numShots();
  switch (e->type()) {
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      // Shift and Alt combinations are left to other handlers, here and while moving.
      if (me->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) return false;
      m_pressPosition = me->pos();
      m_pressedButton = me->button();
      // Position and matrix at the press form the baseline of the whole drag.
      m_pressModelMatrix = G.modelMatrix(c, n);
      e->accept();
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* me = static_cast<QMouseEvent*>(e);
      // Releasing a different button does not end the drag in progress.
      if (me->button() != m_pressedButton) return false;
      // A right click opens the menu only if the mouse did not change the pose in between, so a
      // drag with the right button does not end in a menu.
      if (me->button() == Qt::RightButton && !m_dragged) openContextMenu(me->pos(), me->globalPos(), me->modifiers());
      m_pressedButton = Qt::NoButton;
      m_dragged = false;
      e->accept();
      return true;
    }
    case QEvent::MouseButtonDblClick: {
      auto* me = static_cast<QMouseEvent*>(e);
      GlView* gl = m_view2D.glView();
      gl->updateCamera();
      GL::ViewState const state = gl->viewState();
      // Widget rows run down, window rows up.
      Eigen::Vector3d const q = state.unproject(Eigen::Vector3d(me->pos().x(), gl->height() - me->pos().y(), 0.5));
      SharedImage* img = m_driver.shots().get(c);
      std::vector<Utils::LineSegment> rays;
      if (img) {
        // Only the two in-plane coordinates are used, so the depth chosen for the unprojection
        // does not select the detector point.
        Eigen::Vector4d const u = img->worldToTextureMatrix() * q.homogeneous();
        rays = Utils::backproject(m_driver.shots(), c, {u.head<2>()}, Utils::TextureCoordinates);
      }
      if (rays.empty()) {
        Log::error("", "Failed to backproject point");
        return false;
      }
      // A double click picks a new pivot along the ray under the cursor; the pose itself does not
      // change.
      setPivot(findIntersection(Geometry::LineSegment(rays[0].start, rays[0].end)));
      return true;
    }
    case QEvent::MouseMove: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->modifiers() & (Qt::ShiftModifier | Qt::AltModifier)) return false;
      // Measured from the press and not from the last move, to match the matrix saved there.
      Eigen::Vector2d const delta(me->pos().x() - m_pressPosition.x(), me->pos().y() - m_pressPosition.y());
      if (!changePose(me, delta)) return false;
      m_dragged = true;
      e->accept();
      return true;
    }
    case QEvent::Wheel: {
      // A wheel step overwrites m_pressModelMatrix, which would pull the baseline away from a drag
      // in progress.
      if (m_pressedButton != Qt::NoButton) return false;
      auto* we = static_cast<QWheelEvent*>(e);
      m_pressModelMatrix = G.modelMatrix(c, n);
      double const s1 = Utils::getDetectorScaling(G.matrix(c, n), G)[1];
      auto ray = pivotRay();
      if (!ray) return false;
      Eigen::Vector3d const a = manualNormalized(ray->start() - ray->end());  // towards the source
      // Qt reports eighths of a degree, so a usual notch of 120 gives 15. With s1 = 1000 the
      // second factor is 1.25 and the shift is 18.75 along the ray; a positive delta brings the
      // volume closer to the source.
      double const tz = (we->angleDelta().y() * 0.125) * (s1 / 100 * 0.125);
      applyStep(transformation(Eigen::Vector3d(0, 0, tz), Eigen::Vector3d::Zero(), a));
      e->accept();
      return true;
    }
    default: return false;
  }
}

bool Interaction::changePose(QMouseEvent* e, Eigen::Vector2d const& delta) {
  if (m_pressedButton == Qt::NoButton || delta.isZero(0)) return false;
  auto* meta = ConeBeamMetadata::get(m_driver.shots());
  if (!meta) return false;
  ConeBeamGeometry& G = meta->geometry();
  SharedImageSet& S = m_driver.shots();
  int const c = workingShot(), n = m_driver.numShots();
  Eigen::Vector3d t = Eigen::Vector3d::Zero(), angles = Eigen::Vector3d::Zero();
  std::optional<Eigen::Vector3d> axis;
  Qt::KeyboardModifiers const mods = e->modifiers();
  // Horizontal movement turns about the screen's y axis, vertical movement about its x axis. With
  // a sensitivity of 0.5 and a delta of (10, 4) the angles are (-2, 5, 0) degrees.
  if (matchMappedActions(ViewActionRotate, m_pressedButton, mods)) {
    double const k = m_rotationSensitivity;
    angles = Eigen::Vector3d(-k * delta.y(), k * delta.x(), 0);
  } else if (matchMappedActions(ViewActionPan, m_pressedButton, mods)) {
    auto ray = pivotRay();
    if (!ray) return false;
    Eigen::Vector3d const s = ray->start();
    Eigen::Matrix4d const P = G.matrix(c, n);
    Eigen::Vector3d const v = manualNormalized(P.block<1, 3>(3, 0).transpose());
    // Distance of the pivot from the source along the viewing direction, which is taken from the
    // last row of the projection matrix.
    double const depth = v.dot(m_pivot - s);
    Eigen::Vector3d const scaling = Utils::getDetectorScaling(P, G);
    double const s0 = scaling[0], s1 = scaling[1];
    SharedImage* img = S.get(c);
    if (!img) return false;
    double const W = img->descriptor().size()[0];
    // Display scale: window pixels to millimetres on the shown image, times image pixels per millimetre.
    GlView* gl = m_view2D.glView();
    gl->updateCamera();
    // The projection maps the visible width to a range of 2, so 2 / p00 is that width. With p00 =
    // 0.01 and 800 window pixels, one pixel is 0.25 mm; at 4 image pixels per mm, g is 1.
    double const mmPerWindowPixel = 2.0 / (std::abs(gl->viewState().projection()(0, 0)) * gl->width());
    double const pixelsPerMm = W / img->descriptor().extent().x();
    double const g = mmPerWindowPixel * pixelsPerMm;
    // Scaling by depth / s1 makes the pivot follow the cursor: closer to the source, the same drag
    // needs a smaller shift. With s0 = 300, s1 = 1000, W = 1000, g = 1, depth = 500 and 10 pixels,
    // t.x is 1.5.
    t = Eigen::Vector3d(s0 * g * delta.x() * depth / (s1 * W), s0 * g * delta.y() * depth / (s1 * W), 0);
  } else if (mods & Qt::ControlModifier) {
    auto uv = Utils::project(S, c, {m_pivot}, Utils::TextureCoordinates);
    SharedImage* img = S.get(c);
    if (uv.empty() || !img) return false;
    Eigen::Vector4d const w4 = img->textureToWorldMatrix() * Eigen::Vector4d(uv[0].x(), uv[0].y(), 0.5, 1);
    Eigen::Vector3d const w(w4.x(), w4.y(), 0.5);
    GlView* gl = m_view2D.glView();
    gl->updateCamera();
    Eigen::Vector3d const win = gl->viewState().project(w);
    Eigen::Vector2d const sp(win.x(), gl->height() - win.y());  // widget coordinates, as the press
    Eigen::Vector2d const press(m_pressPosition.x(), m_pressPosition.y());
    Eigen::Vector2d const ev = press - sp, fv = press + delta - sp;
    // Signed angle at the projected pivot between the press and the current position. From (10, 0)
    // to (0, 10) the cross product is 100 and the dot product 0, giving 90 degrees, clockwise on
    // screen because widget rows run down.
    double const theta = std::atan2(ev.x() * fv.y() - ev.y() * fv.x(), ev.x() * fv.x() + ev.y() * fv.y()) * 180 / M_PI;
    // The angle goes into the x slot because transformation reads angles.x when it is given an
    // axis.
    angles = Eigen::Vector3d(-theta, 0, 0);
    auto ray = pivotRay();
    if (!ray) return false;
    axis = manualNormalized(ray->end() - ray->start());  // towards the detector
  } else {
    return false;
  }
  applyStep(transformation(t, angles, axis));
  e->accept();
  return true;
}

// Chooses a 3-D point on the ray for the pivot, taking the first source that yields one: meshes
// annotated on the shots, meshes annotated on the volume, then the brightest sample of the volume.
// If the ray finds no voxel the volume's position is used, and without a volume the old pivot.
Eigen::Vector3d Interaction::findIntersection(Geometry::LineSegment const& ray) const {
  AnnotationModel& model = m_mainWindow.annotationModel();
  auto meshHit = [&](GlMesh const& mesh) -> std::optional<Eigen::Vector3d> {
    std::vector<Eigen::Vector3d> world;
    world.reserve(mesh.vertices().size());
    // Vertices are brought into world space first, because the ray is given there.
    for (auto const& v : mesh.vertices()) world.push_back((mesh.matrix() * v.homogeneous()).head<3>());
    auto hits = MeshProcessing::Geometry::intersection(world, mesh.triangles(), ray);
    // The midpoint of the last two hits lies between two surface crossings, which puts the pivot
    // inside the mesh and not on its surface.
    if (hits.size() >= 2) return (hits[hits.size() - 2] + hits.back()) / 2;
    if (hits.size() == 1) return hits.front();
    return std::nullopt;
  };
  for (GlObject* o : model.getAnnotations(&m_driver.shots(), true))
    if (auto* pa = dynamic_cast<GlProjectiveAnnotation*>(o))
      if (auto* mesh = dynamic_cast<GlMesh*>(&pa->annotation()))
        if (auto p = meshHit(*mesh)) return *p;
  SharedImageSet* volume = m_driver.registrationVolume();
  if (volume)
    for (GlObject* o : model.getAnnotations(volume, true))
      if (auto* mesh = dynamic_cast<GlMesh*>(o))
        if (auto p = meshHit(*mesh)) return *p;

  Eigen::Vector3d result = m_pivot;
  if (!volume || !volume->get(-1)) return result;
  SharedImage const* img = volume->get(-1);
  // Serves as the answer if there is no voxel data or no sample falls inside the volume.
  result = img->matrixToWorld().block<3, 1>(0, 3);
  MemImage const* mem = volume->mem(-1);
  if (!mem) return result;
  Eigen::Vector3i const size = img->descriptor().size();
  // Starts at the lowest double and not at 0, so that a ray through purely negative values still
  // finds its maximum.
  double best = std::numeric_limits<double>::lowest();
  // 100 samples from the detector point (t = 0) to the source (t = 1): the volume lies between them.
  for (int k = 0; k < 100; ++k) {
    // Dividing by 99 makes k = 0 and k = 99 hit both ends of the ray exactly.
    double const t = k / 99.0;
    Eigen::Vector3d const x = t * ray.start() + (1 - t) * ray.end();
    Eigen::Vector3d const px = img->worldToPixel(x);
    int const i = int(px.x()), j = int(px.y()), l = int(px.z());  // truncated towards zero
    // Samples outside the volume are skipped before the voxel is read; large parts of the ray
    // usually lie there.
    if (i < 0 || j < 0 || l < 0 || i >= size[0] || j >= size[1] || l >= size[2]) continue;
    double const v = mem->valueAt(i, j, l, 0);
    // The strict comparison keeps the first of several equal maxima, which is the one nearest the
    // detector.
    if (v > best) {
      best = v;
      result = x;
    }
  }
  return result;
}

}  // namespace Tessarin::CT
