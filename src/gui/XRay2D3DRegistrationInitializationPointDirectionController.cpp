/*
 * Builds the panel and keeps three things in step: the arrows in the views, the point lists held
 * by the initialization object, and the helper lines derived from those lists. User edits enter
 * through onManipulatorEvent, are written to the initialization and are announced with the
 * driver's signalParametersChanged. Scene changes run the other way: onSceneChanged recomputes the
 * derived lines and pushes stored points back into the arrows. An arrow is found by its image and
 * role, so the add methods can be called repeatedly. The driver is reached through
 * m_pointDirection, which is null after a failed cast, so the methods that need it test that
 * pointer first.
 */
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorProjection.h"
#include "gui/KeyPointWidgetInternal.h"
#include "registration/XRay2D3DRegistrationInitializationPointDirection.h"

namespace Tessarin::CT {

namespace {
constexpr char kPointDirectionCategory[] = "CT.XRay2D3DRegistration.InitializationPointDirection.Controller";
// The role strings are half of the key under which an arrow is kept, the other half being its
// image. They also decide in which view an arrow is removed on destruction.
constexpr char kPdShotRole[] = "shotTargetPoints";
constexpr char kPdVolumeRole[] = "volTargetPoints";
constexpr char kPdSecondRole[] = "volSecondDirectionPoints";
// Red is shared by the second volume direction and the arrow of the first shot, the two directions
// that belong together. Yellow is for the target rays and cyan for the epipolar lines.
Eigen::Vector3d const kPdGreen(0, 1, 0), kPdRed(1, 0, 0), kPdYellow(1, 1, 0), kPdCyan(0, 1, 1);
}  // namespace

XRay2D3DRegistrationInitializationPointDirectionController::XRay2D3DRegistrationInitializationPointDirectionController(
    QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
    MainWindowBase& mainWindow)
    : XRay2D3DRegistrationInitializationController(parent, view, viewGroup, initialization, mainWindow) {
  auto* layout = new QVBoxLayout(this);
  m_pointDirection = dynamic_cast<XRay2D3DRegistrationInitializationPointDirection*>(&initialization);
  // On a failed cast the constructor stops before any button is created or signal connected, so
  // the widget stays empty and the button pointers stay null.
  if (!m_pointDirection) {
    Log::error(kPointDirectionCategory, "Point + direction controller used with different initialization");
    return;
  }
  // Clamping comes before the cast, because a negative count converted to size_t would become a
  // huge size.
  std::size_t const n = std::size_t(std::max(0, driver().numShots()));
  m_shotSettled.assign(n, false);
  // Two slots per shot: 3 shots give slots 0 to 5. Even slots are later drawn thick and odd ones
  // thin.
  m_targetRays.resize(2 * n);
  m_epipolarLines.resize(n);
  // Each row is resized on its own because rows hold unique_ptr and cannot be copied from a
  // prototype row.
  for (auto& row : m_epipolarLines) row.resize(n);

  // The last two parameters are references to pointers, so the lambda fills the member variables
  // passed in. Each call adds one row with two buttons to the layout.
  auto pair = [&](QString const& left, QString const& right, QPushButton*& a, QPushButton*& b) {
    auto* w = new QWidget(this);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    a = new QPushButton(left, w);
    b = new QPushButton(right, w);
    h->addWidget(a);
    h->addWidget(b);
    layout->addWidget(w);
  };
  pair("Add shot annotations", "Unset all", m_addShots, m_unsetShots);
  pair("Add volume annotation", "Unset", m_addVolume, m_unsetVolume);
  pair("Add optional volume direction of first shot", "Unset", m_addSecond, m_unsetSecond);
  layout->addWidget(new QLabel("Rotate around volume annotation manually:", this));
  m_slider = new QSlider(Qt::Horizontal, this);
  m_slider->setRange(0, 360);
  // Enabled later by the volume arrow methods, and only while no second direction is present.
  m_slider->setEnabled(false);
  layout->addWidget(m_slider);
  m_visibility = new QPushButton("Hide annotations", this);
  layout->addWidget(m_visibility);

  // The arrow is added first because updateShotAnnot does nothing for an empty list. A shot
  // without stored points thus still gets an arrow that waits to be placed.
  for (int i = 0; i < int(n); ++i) {
    addShotAnnot(i);
    updateShotAnnot(i, m_pointDirection->shotTargetPoints(i));
  }
  addVolumeAnnot();
  updateVolumeAnnot(m_pointDirection->volumeTargetPoints);
  // Unlike the other arrows, this one is created only when points are stored for it, since adding
  // it disables the slider.
  if (!m_pointDirection->secondDirectionPoints.empty()) {
    addVolumeSecondDirectionAnnot();
    updateVolumeSecondDirectionAnnot(m_pointDirection->secondDirectionPoints);
  }
  // The controller shows the panel's annotations when its mode is selected.
  for (auto& a : m_arrows) a.object->setVisible(false);
  for (auto& r : m_targetRays)
    if (r) r->setVisible(false);
  if (m_shot0Arrow) m_shot0Arrow->setVisible(false);

  connect(m_addShots, &QPushButton::clicked, this, [this] {
    setAnnotationsVisible(true);
    showAnnotationsText();
    // Placing starts at the first shot; onManipulatorEvent then moves the focus on as the arrows
    // are completed.
    driver().shots().setFocus(0);
    for (int i = 0; i < driver().numShots(); ++i) {
      // addArrow hands back an existing arrow unchanged, so the old one must go first to get a
      // fresh arrow in placing mode.
      unsetShotAnnot(i);
      addShotAnnot(i);
    }
  });
  connect(m_unsetShots, &QPushButton::clicked, this, [this] {
    for (int i = 0; i < driver().numShots(); ++i) unsetShotAnnot(i);
    // The entries go with their rays: nothing may point at a destroyed line.
    for (auto& r : m_targetRays) {
      if (r && m_3dView) m_3dView->removeObject(r->object());
      r.reset();
    }
    if (m_3dView) m_3dView->requestUpdate();
  });
  connect(m_addVolume, &QPushButton::clicked, this, [this] {
    setAnnotationsVisible(true);
    showAnnotationsText();
    unsetVolumeAnnot();
    addVolumeAnnot();
  });
  connect(m_unsetVolume, &QPushButton::clicked, this, [this] { unsetVolumeAnnot(); });
  connect(m_addSecond, &QPushButton::clicked, this, [this] {
    setAnnotationsVisible(true);
    showAnnotationsText();
    unsetVolumeSecondDirectionAnnot();
    addVolumeSecondDirectionAnnot();
  });
  connect(m_unsetSecond, &QPushButton::clicked, this, [this] { unsetVolumeSecondDirectionAnnot(); });
  connect(m_visibility, &QPushButton::clicked, this, [this] {
    // The button text names what the next click does, so it is changed together with the
    // visibility.
    if (m_annotationsVisible) {
      m_visibility->setText("Show annotations");
      setAnnotationsVisible(false);
    } else {
      showAnnotationsText();
      setAnnotationsVisible(true);
    }
  });
  connect(m_slider, &QSlider::valueChanged, this, [this](int v) { rotateVolume(v); });
  driver().shots().signalSelectionChanged.connect(this, [this] { onSelectionChanged(); });
}

XRay2D3DRegistrationInitializationPointDirectionController::
    ~XRay2D3DRegistrationInitializationPointDirectionController() {
  // Signals are cut first, so that none can call into the panel while its objects are being taken
  // down.
  disconnectAll();
  if (!m_pointDirection) return;
  // Each arrow has to leave the view it was added to: shot arrows went to the 2-D view, the
  // volume's arrows to the view group. This happens before clear() destroys the wrappers.
  for (auto& a : m_arrows) {
    if (a.role == kPdShotRole) m_view.removeObject(a.object->object());
    else m_viewGroup.removeObject(a.object->object());
  }
  m_arrows.clear();
  for (auto& row : m_epipolarLines)
    for (auto& l : row)
      if (l) m_view.glView()->removeObject(l.get());
  m_epipolarLines.clear();
  // The view remembered at creation is used here instead of a new lookup, so each line is removed
  // from where it was added.
  for (auto& r : m_targetRays)
    if (r && m_3dView) m_3dView->removeObject(r->object());
  m_targetRays.clear();
  if (m_shot0Arrow && m_3dView) m_3dView->removeObject(m_shot0Arrow->object());
  m_shot0Arrow.reset();
}

// Needs a non-null m_pointDirection; callers test it first.
XRay2D3DRegistrationAlgorithm& XRay2D3DRegistrationInitializationPointDirectionController::driver() const {
  return m_pointDirection->driver();
}

SharedImage* XRay2D3DRegistrationInitializationPointDirectionController::shotImage(int i) const {
  return driver().shots().get(i);
}

// Returns null when the driver has no registration volume.
SharedImage* XRay2D3DRegistrationInitializationPointDirectionController::volumeImage() const {
  SharedImageSet* v = driver().registrationVolume();
  return v ? v->get(-1) : nullptr;
}

int XRay2D3DRegistrationInitializationPointDirectionController::focusedShot() const {
  return driver().shots().selection().focus();
}

InteractiveView* XRay2D3DRegistrationInitializationPointDirectionController::view3D() const {
  return internal::find3DView(m_viewGroup);
}

void XRay2D3DRegistrationInitializationPointDirectionController::showAnnotationsText() {
  m_visibility->setText("Hide annotations");
}

void XRay2D3DRegistrationInitializationPointDirectionController::emitParametersChanged() {
  driver().signalParametersChanged.emitSignal();
}

// An equal list returns before the signal, so an event that moved no point does not announce a
// parameter change. The new points are in place before the signal goes out, so receivers read the
// current state.
bool XRay2D3DRegistrationInitializationPointDirectionController::store(Points& stored, Points const& points) {
  if (stored == points) return false;
  stored = points;
  emitParametersChanged();
  return true;
}

XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
XRay2D3DRegistrationInitializationPointDirectionController::arrow(SharedImage const* image,
                                                                  std::string const& role) const {
  // At most one arrow matches, because addArrow looks here before it creates one.
  for (auto const& a : m_arrows)
    if (a.image == image && a.role == role) return a.object.get();
  return nullptr;
}

// --- arrows -------------------------------------------------------------------------------------------------

XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
XRay2D3DRegistrationInitializationPointDirectionController::addArrow(SharedImage* image, std::string const& role,
                                                                     Eigen::Vector3d const& color, bool in2D) {
  // Makes adding repeatable: the update methods call it each time without creating a second arrow.
  if (ArrowObject* existing = arrow(image, role)) return existing;
  auto* glArrow = new GlArrow();
  glArrow->setPoints({});
  glArrow->setColor(color);
  glArrow->setLineWidth(2.0);
  glArrow->setLabelVisible(false);
  glArrow->setDrawEndPoints(false);
  Manipulator* m = m_mainWindow.annotationModel().createDefaultManipulator(glArrow);
  auto object = std::make_unique<ArrowObject>(glArrow, m, true);
  if (in2D) m_view.addObject(glArrow);
  else m_viewGroup.addObject(glArrow);
  // The manipulator may be null, in which case the arrow is displayed but cannot be edited.
  if (m) {
    m->setOptions(Manipulator::AllOptions);  // placed, dragged and removed like any annotation
    // The arrow has no points yet, so it starts in placing mode. updateArrow ends that mode once
    // points are known.
    m->setPlacing(true, 0);
    m->addListener(this);
  }
  // The raw pointer is taken before the unique_ptr is moved into the vector. It stays valid when
  // the vector grows, because only the owning pointers move, not the arrow itself.
  ArrowObject* out = object.get();
  m_arrows.push_back({image, role, std::move(object)});
  if (in2D) m_view.requestUpdate();
  else m_viewGroup.requestUpdate();
  return out;
}

void XRay2D3DRegistrationInitializationPointDirectionController::updateArrow(ArrowObject* a, Points const& points,
                                                                             bool in2D) {
  a->object()->setPoints(points);
  if (Manipulator* m = a->manipulator()) {
    // Points that come from storage are complete, so the user must not be asked to place them
    // again.
    m->setPlacing(false, 0);
    m->addListener(this);
  }
  if (in2D) m_view.requestUpdate();
  else m_viewGroup.requestUpdate();
}

void XRay2D3DRegistrationInitializationPointDirectionController::removeArrows(SharedImage* image,
                                                                              std::string const& role, bool in2D) {
  for (auto it = m_arrows.begin(); it != m_arrows.end();) {
    if (it->image == image && it->role == role) {
      // The view has to let go of the arrow before erase destroys its wrapper.
      if (in2D) m_view.removeObject(it->object->object());
      else m_viewGroup.removeObject(it->object->object());
      // erase returns the following entry, so the iterator advances by itself only in the other
      // branch; doing both would skip an arrow.
      it = m_arrows.erase(it);
    } else {
      ++it;
    }
  }
}

XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
XRay2D3DRegistrationInitializationPointDirectionController::addShotAnnot(int i) {
  if (!m_pointDirection || !shotImage(i)) return nullptr;
  ArrowObject* a = addArrow(shotImage(i), kPdShotRole, kPdGreen, true);
  // The arrows of all shots live in the same 2-D view, so only that of the focused shot may be
  // visible.
  a->setVisible(m_annotationsVisible && i == focusedShot());
  return a;
}

// An empty list leaves the arrow as it is and does not remove it. An arrow still being placed
// therefore survives the scene updates that arrive meanwhile.
void XRay2D3DRegistrationInitializationPointDirectionController::updateShotAnnot(int i, Points const& points) {
  if (!m_pointDirection || points.empty() || !shotImage(i)) return;
  updateArrow(addShotAnnot(i), points, true);
}

void XRay2D3DRegistrationInitializationPointDirectionController::unsetShotAnnot(int i) {
  if (!m_pointDirection || !shotImage(i)) return;
  removeArrows(shotImage(i), kPdShotRole, true);
  // Marks the shot as open again, so that onManipulatorEvent may move the focus to it.
  m_shotSettled[std::size_t(i)] = false;
  // The signal is sent only if points were really stored; unsetting an empty shot changes no
  // parameter.
  if (!m_pointDirection->shotTargetPoints(i).empty()) {
    m_pointDirection->setShotTargetPoints(i, {});
    emitParametersChanged();
  }
  m_view.requestUpdate();
  // The lines cast by this shot's target leave the table first. Redrawing the other shots then
  // finds no segment for it and deletes the drawn lines.
  m_pointDirection->unsetEpipolarLines(i, 0);
  for (int j = 0; j < driver().numShots(); ++j)
    if (j != i) updateEpipolarLinesAnnot(j);
}

XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
XRay2D3DRegistrationInitializationPointDirectionController::addVolumeAnnot() {
  if (!m_pointDirection) return nullptr;
  ArrowObject* a = addArrow(volumeImage(), kPdVolumeRole, kPdGreen, false);
  a->setVisible(m_annotationsVisible);
  // Slider and second direction exclude each other: with a second direction stored, the slider
  // stays disabled.
  m_slider->setEnabled(m_pointDirection->secondDirectionPoints.empty());
  return a;
}

void XRay2D3DRegistrationInitializationPointDirectionController::updateVolumeAnnot(Points const& points) {
  if (!m_pointDirection || points.empty()) return;
  updateArrow(addVolumeAnnot(), points, false);
}

void XRay2D3DRegistrationInitializationPointDirectionController::unsetVolumeAnnot() {
  if (!m_pointDirection) return;
  removeArrows(volumeImage(), kPdVolumeRole, false);
  // store signals the change only if there were points to clear.
  store(m_pointDirection->volumeTargetPoints, {});
  m_slider->setEnabled(false);
  m_viewGroup.requestUpdate();
}

XRay2D3DRegistrationInitializationPointDirectionController::ArrowObject*
XRay2D3DRegistrationInitializationPointDirectionController::addVolumeSecondDirectionAnnot() {
  if (!m_pointDirection) return nullptr;
  ArrowObject* a = addArrow(volumeImage(), kPdSecondRole, kPdRed, false);
  a->setVisible(m_annotationsVisible);
  m_slider->setEnabled(false);
  return a;
}

void XRay2D3DRegistrationInitializationPointDirectionController::updateVolumeSecondDirectionAnnot(Points const& points) {
  if (!m_pointDirection || points.empty()) return;
  updateArrow(addVolumeSecondDirectionAnnot(), points, false);
}

void XRay2D3DRegistrationInitializationPointDirectionController::unsetVolumeSecondDirectionAnnot() {
  if (!m_pointDirection) return;
  removeArrows(volumeImage(), kPdSecondRole, false);
  store(m_pointDirection->secondDirectionPoints, {});
  // The slider comes back only if there is a volume arrow with points to turn about.
  m_slider->setEnabled(!m_pointDirection->volumeTargetPoints.empty());
  m_viewGroup.requestUpdate();
}

// Writes the points of an edited arrow back to the initialization. The arrow is identified by its
// manipulator, first among those of the volume, then shot by shot.
void XRay2D3DRegistrationInitializationPointDirectionController::onManipulatorEvent(Manipulator* manipulator,
                                                                                    void* event) {
  if (!event || !m_pointDirection) return;
  // The event starts with an int code. Hovering changes no points and would otherwise count as an
  // edit, marking shots as settled.
  if (*static_cast<int const*>(event) == Manipulator::Hovered) return;
  SharedImage* vol = volumeImage();
  for (auto& a : m_arrows) {
    if (a.image != vol || a.object->manipulator() != manipulator) continue;
    Points const& pts = a.object->object()->points();
    if (a.role == kPdVolumeRole) {
      store(m_pointDirection->volumeTargetPoints, pts);
      m_slider->setEnabled(m_pointDirection->secondDirectionPoints.empty());
    } else if (a.role == kPdSecondRole) {
      store(m_pointDirection->secondDirectionPoints, pts);
      m_slider->setEnabled(false);
    } else {
      Log::error(kPointDirectionCategory, "Unknown annotation encountered");
    }
  }
  int const n = driver().numShots();
  for (int i = 0; i < n; ++i) {
    // Focus and successor are read anew for each shot because setFocus below can move them. The
    // successor wraps around: with 3 shots and focus 2, next is (2 + 1) % 3 = 0.
    int const f = focusedShot(), next = (f + 1) % n;
    SharedImage* img = shotImage(i);
    for (auto& a : m_arrows) {
      if (a.image != img || a.object->manipulator() != manipulator) continue;
      // A copy, so the points used below stay the same even if a signal handler sets the arrow's
      // points again.
      Points const pts = a.object->object()->points();
      // While the arrow is being placed it may have fewer than two points; it counts only once
      // both target and direction exist.
      if (pts.size() != 2) continue;
      if (m_pointDirection->shotTargetPoints(i) != pts) {
        m_pointDirection->setShotTargetPoints(i, pts);
        emitParametersChanged();
      }
      m_shotSettled[std::size_t(i)] = true;
      // The table is updated before the focus moves and the lines are redrawn, so the newly
      // focused shot already shows the line of this one.
      m_pointDirection->updateEpipolarLines(i, 0);
      // Moves on only to a shot that still lacks its arrow. Once the next one is settled, dragging
      // an arrow leaves the focus alone.
      if (!m_shotSettled[std::size_t(next)]) driver().shots().setFocus(next);
      updateEpipolarLinesAnnot(focusedShot());
      break;  // the focus may have moved: this shot's arrows are done
    }
  }
}

// --- helper lines -------------------------------------------------------------------------------------------

void XRay2D3DRegistrationInitializationPointDirectionController::updateEpipolarLinesAnnot(int j) {
  if (!m_pointDirection) return;
  // Redraws the lines seen in shot j. The two tables are indexed in opposite order: the source
  // table as [k][j], the line cast by shot k into shot j, and m_epipolarLines as [j][k], shown
  // shot first.
  int const n = driver().numShots();
  if (j < 0 || j >= n) return;
  auto const& table = m_pointDirection->epipolarLines(0);
  GlView* gl = m_view.glView();
  for (int k = 0; k < n; ++k) {
    std::optional<Geometry::LineSegment> segment;
    // The table may be empty or smaller than the number of shots; a missing entry is handled like
    // a missing segment.
    if (std::size_t(k) < table.size() && std::size_t(j) < table[std::size_t(k)].size())
      segment = table[std::size_t(k)][std::size_t(j)];
    auto& line = m_epipolarLines[std::size_t(j)][std::size_t(k)];
    if (!segment) {
      // The view must drop the line before reset() frees it.
      if (line) gl->removeObject(line.get());
      line.reset();
      continue;
    }
    if (!line) {
      line = std::make_unique<GlLine>();
      gl->addObject(line.get());
    }
    line->setPoints({segment->start(), segment->end()});
    line->setLabelVisible(false);
    line->setColor(kPdCyan);
    line->setPointSize(0.0f);
    line->setVisible(j == focusedShot() && m_annotationsVisible);
  }
  m_view.requestUpdate();
}

void XRay2D3DRegistrationInitializationPointDirectionController::updateTargetPointRaysAnnot(int k) {
  if (!m_pointDirection || k < 0 || k >= int(m_targetRays.size())) return;
  auto const& rays = m_pointDirection->targetPointRays();
  auto& entry = m_targetRays[std::size_t(k)];
  if (!entry) {
    InteractiveView* v = view3D();
    // Without a 3-D view nothing is created; the slot stays empty and the next scene change tries
    // again.
    if (!v) return;
    auto* line = new GlLine();
    line->setDrawEndPoints(false);
    line->setLabelVisible(false);
    line->setColor(kPdYellow);
    line->setLineWidth(k % 2 == 0 ? 1.5 : 0.5);
    line->setPointSize(0.0f);
    entry = std::make_unique<LineObject>(line, nullptr, true);
    v->addObject(line);
    m_3dView = v;
  }
  // If there are fewer rays than slots, the line keeps its previous points.
  if (std::size_t(k) < rays.size()) entry->object()->setPoints({rays[std::size_t(k)].start(), rays[std::size_t(k)].end()});
  // The rays are shown only after initialization, even while the other annotations are visible.
  entry->setVisible(m_annotationsVisible && driver().p_initialized.value());
  entry->object()->setPointSize(0.0f);
}

void XRay2D3DRegistrationInitializationPointDirectionController::updateShot0Annot() {
  if (!m_pointDirection) return;
  if (!m_shot0Arrow) {
    InteractiveView* v = view3D();
    if (!v) return;
    auto* a = new GlArrow();
    a->setDrawEndPoints(false);
    a->setLabelVisible(false);
    m_shot0Arrow = std::make_unique<ArrowObject>(a, nullptr, true);
    v->addObject(a);
    m_3dView = v;
  }
  SharedImageSet& shots = driver().shots();
  // Texture coordinates (0.5, 0.5) are the image centre, so the segment is the central ray of shot
  // 0, running from the source to the detector.
  auto segments = Utils::backproject(shots, 0, {Eigen::Vector2d(0.5, 0.5)}, Utils::TextureCoordinates);
  if (segments.empty() || !shots.get(0)) return;
  Eigen::Vector3d const s = segments.front().start, e = segments.front().end;
  Eigen::Vector3d d = s - e;
  if (d.norm() > 0) d.normalize();
  // The arrow starts on the detector and points to the source, with a fifth of the image width as
  // its length: an extent of 300 gives 60.
  double const L = shots.get(0)->descriptor().extent().x() / 5;
  GlArrow* a = m_shot0Arrow->object();
  a->setPoints({e, e + L * d});
  a->setColor(kPdRed);
  a->setLineWidth(1.0);
  a->setPointSize(0.0f);
  m_shot0Arrow->setVisible(m_annotationsVisible);
}

// Rebuilds the annotations from the stored points. Rays and epipolar tables are recomputed before
// the lines that read them are drawn.
void XRay2D3DRegistrationInitializationPointDirectionController::onSceneChanged() {
  if (!m_pointDirection) return;
  m_pointDirection->updateTargetPointRays();
  updateVolumeAnnot(m_pointDirection->volumeTargetPoints);
  updateVolumeSecondDirectionAnnot(m_pointDirection->secondDirectionPoints);
  int const n = driver().numShots();
  for (int i = 0; i < n; ++i) updateShotAnnot(i, m_pointDirection->shotTargetPoints(i));
  if (!m_pointDirection->targetPointRays().empty())
    for (int k = 0; k < int(m_targetRays.size()); ++k) updateTargetPointRaysAnnot(k);
  // All shots are computed before any is drawn, because the picture of one shot uses the table
  // entries of all the others.
  for (int i = 0; i < n; ++i) m_pointDirection->updateEpipolarLines(i, 0);
  if (!m_pointDirection->epipolarLines(0).empty())
    for (int j = 0; j < n; ++j) updateEpipolarLinesAnnot(j);
  updateShot0Annot();
  // Comes last, so that everything created or updated above ends with one consistent visibility.
  setAnnotationsVisible(m_annotationsVisible);
}

void XRay2D3DRegistrationInitializationPointDirectionController::setAnnotationsVisible(bool visible) {
  m_annotationsVisible = visible;
  if (!m_pointDirection) return;
  SharedImage* vol = volumeImage();
  int const f = focusedShot();
  bool const init = driver().p_initialized.value();
  for (auto& a : m_arrows) {
    // Volume arrows ignore the focus, while shot arrows show only for the focused image.
    if (a.image == vol && a.role != kPdShotRole) {
      a.object->setVisible(visible);
      continue;
    }
    bool focused = a.image == shotImage(f);
    a.object->setVisible(visible && focused);
  }
  for (auto& r : m_targetRays)
    if (r) r->setVisible(visible && init);
  for (int j = 0; j < int(m_epipolarLines.size()); ++j)
    for (auto& l : m_epipolarLines[std::size_t(j)])
      if (l) l->setVisible(visible && j == f);
  if (m_shot0Arrow) m_shot0Arrow->setVisible(visible);
  m_view.requestUpdate();
  m_viewGroup.requestUpdate();
}

// A focus change edits no points; it only switches which shot's arrow and lines are visible in the
// shared 2-D view.
void XRay2D3DRegistrationInitializationPointDirectionController::onSelectionChanged() {
  if (!m_pointDirection) return;
  int const f = focusedShot();
  for (int i = 0; i < driver().numShots(); ++i) {
    SharedImage* img = shotImage(i);
    for (auto& a : m_arrows)
      if (a.image == img && a.role == kPdShotRole) a.object->setVisible(m_annotationsVisible && i == f);
    updateEpipolarLinesAnnot(i);
  }
}

// --- manual rotation ----------------------------------------------------------------------------------------

Eigen::Matrix4d XRay2D3DRegistrationInitializationPointDirectionController::rotatedIsoMatrix(
    Eigen::Matrix4d const& iso, Eigen::Vector3d const& a, Eigen::Vector3d const& b, double degrees) {
  // With c = iso * a, the result maps a to c and the direction b - a to u, just as iso does; only
  // the turn about that axis is new. The slider value is therefore absolute: for a rigid iso, 10
  // and then 20 degrees gives the same pose as 20 at once.
  Eigen::Vector3d const d = b - a;
  Eigen::Matrix3d const L = iso.block<3, 3>(0, 0);
  Eigen::Vector3d u = L * d, v = d;
  // A zero vector is left alone instead of being divided by its length.
  if (u.norm() > 0) u.normalize();
  if (v.norm() > 0) v.normalize();
  // Shortest arc from u to v; for opposite vectors the axis is the smallest singular direction.
  Eigen::Quaterniond const q = Eigen::Quaterniond::FromTwoVectors(u, v);
  Eigen::Matrix3d const R1 = q.toRotationMatrix();
  Eigen::Vector4d const ch = iso * a.homogeneous();
  Eigen::Vector3d const c = ch.head<3>() / ch.w();
  Eigen::Matrix3d const R2 = Eigen::AngleAxisd(degrees * M_PI / 180, v).toRotationMatrix();
  Eigen::Matrix3d const R = R2 * R1;
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.block<3, 3>(0, 0) = R;
  // This translation makes T carry c back to a. With iso = identity, a = (10, 0, 0), direction z
  // and 90 degrees, c is (10, 0, 0), R * c is (0, 10, 0) and the translation is (10, -10, 0), so T
  // * c = a.
  T.block<3, 1>(0, 3) = a - R * c;
  return T.inverse();
}

void XRay2D3DRegistrationInitializationPointDirectionController::rotateVolume(int degrees) {
  if (!m_pointDirection) return;
  Points const& pts = m_pointDirection->volumeTargetPoints;
  // The slider can already be enabled while the volume arrow is still being placed, so both points
  // are checked here.
  if (pts.size() != 2) {
    Log::error(kPointDirectionCategory, "Cannot rotate volume without volume target points");
    return;
  }
  auto* meta = ConeBeamMetadata::get(driver().shots());
  if (!meta) return;
  ConeBeamGeometry& g = meta->geometry();
  // One iso-matrix serves the whole geometry, so all shots turn together. The signal follows once
  // the matrix is set.
  g.setIsoMatrix(rotatedIsoMatrix(g.isoMatrix(), pts[0], pts[1], degrees));
  driver().geometryChanged.emitSignal();
}

}  // namespace Tessarin::CT
