/*
 * Builds one row of controls for a named key point: a button per shot, one for the volume, and the
 * points and guide lines drawn for it in the 2-D and 3-D views. Manipulator events reach
 * onManipulatorEvent, which stores the position in m_keyPoints and then refreshes the lines
 * derived from it. m_shotSettled is false while a shot's point still waits to be placed, and guide
 * lines are held back until then. Drawn objects are held here and must leave their view before
 * they are reset, which the remove methods see to.
 */
#include "gui/KeyPointWidgetInternal.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "geometry/DetectorProjection.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"
#include "registration/XRay2D3DRegistrationInitialization.h"

namespace Tessarin::CT::internal {

namespace {
constexpr char kKeyPointRowCategory[] = "CT.XRay2D3DRegistration.InitializationKeyPoints.Controller";
Eigen::Vector3d const kRowGreen(0, 1, 0), kRowRed(1, 0, 0), kRowYellow(1, 1, 0), kRowCyan(0, 1, 1);

// Event codes that change a point: released (0), dragged (2), placed (3).
bool rowTakesEvent(int kind) {
  return kind == Manipulator::Released || kind == Manipulator::Resized || kind == Manipulator::Rotated;
}
}  // namespace

// Tries the group's 3-D view, then its three MPR views, and returns the first whose GL view
// reports type 1. Gives null if none does, which callers must handle.
InteractiveView* find3DView(ViewGroup& group) {
  std::vector<InteractiveView*> candidates = {group.view3D()};
  for (int i = 0; i < 3; ++i) candidates.push_back(group.viewMPR(i));
  for (InteractiveView* v : candidates)
    if (v && v->glView() && v->glView()->type() == 1) return v;
  return nullptr;
}

KeyPointWidgetInternal::KeyPointWidgetInternal(QWidget* parent, int shotCount, std::string keyName,
                                               XRay2D3DRegistrationInitializationKeyPointsController* panel,
                                               MainWindowBase* mainWindow, ImageView2D* view2D, ViewGroup* viewGroup)
    : QWidget(parent),
      m_keyName(std::move(keyName)),
      m_shotCount(shotCount),
      m_panel(panel),
      m_mainWindow(mainWindow),
      m_view2D(view2D),
      m_viewGroup(viewGroup) {
  // The cast fails for another kind of initialization. The row then stays without buttons and with
  // empty vectors, and a null m_keyPoints marks it as unusable.
  m_keyPoints = panel ? dynamic_cast<XRay2D3DRegistrationInitializationKeyPoints*>(&panel->initialization()) : nullptr;
  if (!m_keyPoints) {
    Log::error(kKeyPointRowCategory, "Keypoint initialization controller used with different initialization");
    return;
  }
  std::size_t const n = std::size_t(std::max(0, shotCount));
  m_shotPoints.resize(n);
  m_targetRays.resize(n);
  m_errorLines.resize(n);
  m_epipolarLines.resize(n);
  for (auto& row : m_epipolarLines) row.resize(n);
  m_shotSettled.assign(n, false);

  auto* layout = new QHBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromStdString(m_keyName), this));
  for (int i = 0; i < shotCount; ++i) {
    auto* b = new QPushButton(QString("Shot %1").arg(i + 1), this);
    b->setCheckable(true);
    b->setChecked(true);
    layout->addWidget(b);
    // The button must be in the list before the point is made, because addShotAnnot and
    // updateShotAnnot index m_shotButtons by shot.
    m_shotButtons.push_back(b);
    auto const& table = m_keyPoints->shotKeyPoints(i);
    if (auto it = table.find(m_keyName); it != table.end()) updateShotAnnot(i, it->second);
    else addShotAnnot(i);
    // clicked fires on user action and not on setChecked, so the methods that set the button state
    // do not call back into onShotButton.
    connect(b, &QPushButton::clicked, this, [this, i](bool checked) { onShotButton(i, checked); });
  }
  driver()->shots().signalSelectionChanged.connect(this, [this] { onSelectionChanged(); });

  m_volumeButton = new QPushButton("Volume", this);
  m_volumeButton->setCheckable(true);
  m_volumeButton->setChecked(true);
  layout->addWidget(m_volumeButton);
  auto const& vol = m_keyPoints->volumeKeyPoints();
  if (auto it = vol.find(m_keyName); it != vol.end()) updateVolumeAnnot(it->second);
  else addVolumeAnnot();
  connect(m_volumeButton, &QPushButton::clicked, this, [this](bool checked) { onVolumeButton(checked); });

  m_reloadButton = new QPushButton(this);
  m_reloadButton->setIcon(QtHelpers::generateMultiSizeIcon({"ButtonReload"}));
  m_reloadButton->setToolTip("Place again");
  layout->addWidget(m_reloadButton);
  m_clearButton = new QPushButton(this);
  m_clearButton->setIcon(QtHelpers::generateMultiSizeIcon({"ButtonClear"}));
  m_clearButton->setToolTip("Remove");
  layout->addWidget(m_clearButton);
  connect(m_reloadButton, &QPushButton::clicked, this, [this] { onReload(); });
  connect(m_clearButton, &QPushButton::clicked, this, [this] {
    clearKeyPoint();
    // Deletion is deferred because this runs inside a signal of a child button, which a direct
    // delete would destroy while it is still emitting.
    deleteLater();
  });

  // Rays and error lines depend on the projection geometry, so both are recomputed for every shot
  // when it changes.
  driver()->geometryChanged.connect(this, [this] {
    for (int i = 0; i < m_shotCount; ++i) {
      updateTargetPointRays(i);
      updateShotErrorLineAnnot(i);
    }
  });
}

KeyPointWidgetInternal::~KeyPointWidgetInternal() { releaseDisplay(); }

// Disconnects first, so that no signal reaches the row while its objects go. The loop runs over
// the size of m_shotPoints rather than m_shotCount, because the vectors are empty when the
// constructor stopped early. A second call finds only null entries and removes nothing.
void KeyPointWidgetInternal::releaseDisplay() {
  disconnectAll();
  for (int i = 0; i < int(m_shotPoints.size()); ++i) {
    removeShotPoint(i);
    removeErrorLine(i);
    removeRay(i);
    for (int k = 0; k < m_shotCount; ++k) removeEpipolarLine(i, k);
  }
  removeVolumePoint();
}

XRay2D3DRegistrationAlgorithm* KeyPointWidgetInternal::driver() const {
  return m_keyPoints ? &m_keyPoints->driver() : nullptr;
}

// Dereferences driver(), which is null without m_keyPoints, so it may be called only on a usable
// row.
int KeyPointWidgetInternal::focusedShot() const { return driver()->shots().selection().focus(); }
bool KeyPointWidgetInternal::annotationsShown() const { return m_panel && m_panel->annotationsVisible(); }
bool KeyPointWidgetInternal::initialized() const { return driver()->p_initialized.value(); }

void KeyPointWidgetInternal::redraw2D() {
  if (m_view2D) m_view2D->requestUpdate();
}
void KeyPointWidgetInternal::redraw3D() {
  if (m_viewGroup) m_viewGroup->requestUpdate();
}

// The point starts without a position and with its manipulator in placing mode. The row listens to
// the manipulator, which is how the later position reaches onManipulatorEvent. If no manipulator
// was created, the point is still returned, but gets a position only from code.
std::unique_ptr<KeyPointWidgetInternal::PointObject> KeyPointWidgetInternal::makePoint() {
  auto* point = new GlPoint();
  point->setLabelText(m_keyName);
  point->setLabelVisible(true);
  point->setColor(kRowGreen);
  point->setLineWidth(2.0);
  point->setPoints({});  // nothing placed yet
  Manipulator* m = m_mainWindow->annotationModel().createDefaultManipulator(point);
  auto object = std::make_unique<PointObject>(point, m, true);
  if (m) {
    m->setOptions(Manipulator::AllOptions);
    m->setPlacing(true, 0);
    m->addListener(this);
  }
  return object;
}

// --- points -------------------------------------------------------------------------------------------------

void KeyPointWidgetInternal::addShotAnnot(int i) {
  // An existing point is left alone, so to place again the old one must be unset first, as
  // onReload does.
  if (!m_keyPoints || i < 0 || i >= m_shotCount || m_shotPoints[std::size_t(i)]) return;
  auto& entry = m_shotPoints[std::size_t(i)];
  entry = makePoint();
  m_view2D->addObject(entry->object());
  entry->setVisible(i == focusedShot() && annotationsShown());
  m_shotButtons[std::size_t(i)]->setChecked(true);
  // Not settled until a position arrives: this keeps the ray and the error line from being drawn
  // for it.
  m_shotSettled[std::size_t(i)] = false;
  redraw2D();
}

void KeyPointWidgetInternal::updateShotAnnot(int i, Eigen::Vector3d const& position) {
  if (!m_keyPoints || i < 0 || i >= m_shotCount) return;
  // addShotAnnot leaves the new point in placing mode and unsettled; the lines below undo both, as
  // the position is already known.
  if (!m_shotPoints[std::size_t(i)]) addShotAnnot(i);
  auto& entry = m_shotPoints[std::size_t(i)];
  if (Manipulator* m = entry->manipulator()) {
    m->setOptions(Manipulator::AllOptions);
    m->setPlacing(false, 0);
    m->addListener(this);
  }
  entry->object()->setPoints({position});
  m_keyPoints->updateEpipolarLines(i, m_keyName);
  entry->setVisible(i == focusedShot() && annotationsShown());
  m_shotButtons[std::size_t(i)]->setChecked(true);
  m_shotSettled[std::size_t(i)] = true;
  redraw2D();
}

// Takes away the drawn point, its error line and its ray, and has m_keyPoints drop the epipolar
// lines of this shot. The stored key point is not touched here, so callers follow up with
// unsetShotKeyPoint.
void KeyPointWidgetInternal::unsetShotAnnot(int i) {
  if (i < 0 || i >= int(m_shotPoints.size())) return;
  removeShotPoint(i);
  removeErrorLine(i);
  removeRay(i);
  if (m_keyPoints) m_keyPoints->unsetEpipolarLines(i, m_keyName);
  redraw2D();
  m_shotButtons[std::size_t(i)]->setChecked(false);
  m_shotSettled[std::size_t(i)] = true;
}

void KeyPointWidgetInternal::addVolumeAnnot() {
  if (!m_keyPoints || m_volumePoint) return;
  m_volumePoint = makePoint();
  m_viewGroup->addObject(m_volumePoint->object());
  m_volumePoint->setVisible(annotationsShown());
  m_volumeButton->setChecked(true);
  redraw3D();
}

void KeyPointWidgetInternal::updateVolumeAnnot(Eigen::Vector3d const& position) {
  if (!m_keyPoints) return;
  if (!m_volumePoint) addVolumeAnnot();
  if (Manipulator* m = m_volumePoint->manipulator()) {
    m->setOptions(Manipulator::AllOptions);
    m->setPlacing(false, 0);
    m->addListener(this);
  }
  m_volumePoint->object()->setPoints({position});
  m_volumePoint->setVisible(annotationsShown());
  m_volumeButton->setChecked(true);
  redraw3D();
}

void KeyPointWidgetInternal::unsetVolumeAnnot() {
  removeVolumePoint();
  // An error line ends at the projected volume point, so none can remain without it. Rays and
  // epipolar lines come from the shot points and stay.
  for (int i = 0; i < int(m_errorLines.size()); ++i) removeErrorLine(i);
  redraw3D();
  redraw2D();
  if (m_volumeButton) m_volumeButton->setChecked(false);
}

void KeyPointWidgetInternal::removeShotPoint(int i) {
  auto& entry = m_shotPoints[std::size_t(i)];
  if (!entry) return;
  m_view2D->removeObject(entry->object());
  entry.reset();
}

void KeyPointWidgetInternal::removeVolumePoint() {
  if (!m_volumePoint) return;
  m_viewGroup->removeObject(m_volumePoint->object());
  m_volumePoint.reset();
}

void KeyPointWidgetInternal::removeErrorLine(int i) {
  auto& entry = m_errorLines[std::size_t(i)];
  if (!entry) return;
  m_view2D->removeObject(entry->object());
  entry.reset();
}

void KeyPointWidgetInternal::removeRay(int i) {
  auto& entry = m_targetRays[std::size_t(i)];
  if (!entry) return;
  // The ray leaves the view recorded when it was added, as a new search with find3DView could give
  // another.
  if (m_rayView) m_rayView->removeObject(entry->object());
  entry.reset();
}

void KeyPointWidgetInternal::removeEpipolarLine(int j, int k) {
  auto& entry = m_epipolarLines[std::size_t(j)][std::size_t(k)];
  if (!entry) return;
  m_view2D->removeObject(entry->object());
  entry.reset();
}

// --- guide lines --------------------------------------------------------------------------------------------

void KeyPointWidgetInternal::updateEpipolarLineAnnot(int j) {
  if (!m_keyPoints || j < 0 || j >= m_shotCount) return;
  auto const& all = m_keyPoints->epipolarLines();
  auto it = all.find(m_keyName);
  for (int k = 0; k < m_shotCount; ++k) {
    std::optional<Geometry::LineSegment> segment;
    // m_keyPoints indexes the lines as [k][j], the reverse of m_epipolarLines. For j = 2 and k = 0
    // the segment comes from it->second[0][2] and is held in m_epipolarLines[2][0], visible while
    // shot 2 has the focus. A missing name or a short list leaves the segment empty, and the old
    // line is removed.
    if (it != all.end() && std::size_t(k) < it->second.size() && std::size_t(j) < it->second[std::size_t(k)].size())
      segment = it->second[std::size_t(k)][std::size_t(j)];
    auto& entry = m_epipolarLines[std::size_t(j)][std::size_t(k)];
    if (!segment) {
      removeEpipolarLine(j, k);
      continue;
    }
    if (!entry) {
      entry = std::make_unique<LineObject>(new GlLine(), nullptr, true);
      m_view2D->addObject(entry->object());
    }
    GlLine* line = entry->object();
    line->setPoints({segment->start(), segment->end()});
    line->setLabelVisible(true);
    line->setLabelAtCenter(true);
    line->setLabelText(m_keyName);
    line->setColor(kRowCyan);
    line->setPointSize(1.0f);
    entry->setVisible(j == focusedShot() && annotationsShown());
  }
  redraw2D();
}

void KeyPointWidgetInternal::unsetEpipolarLineAnnot(int j) {
  if (j < 0 || j >= int(m_epipolarLines.size())) return;
  for (int k = 0; k < m_shotCount; ++k) removeEpipolarLine(j, k);
  redraw2D();
}

void KeyPointWidgetInternal::updateTargetPointRays(int i) {
  if (!m_keyPoints || i < 0 || i >= m_shotCount) return;
  auto const& point = m_shotPoints[std::size_t(i)];
  auto& ray = m_targetRays[std::size_t(i)];
  // A point still being placed has no usable position, so any earlier ray goes.
  if (!point || !m_shotSettled[std::size_t(i)]) {
    removeRay(i);
    return;
  }
  if (!ray) {
    // A first ray waits for the initialization, which is why afterInitialization calls this method
    // for every shot. An existing ray skips this test and is hidden further down if need be.
    if (!initialized()) return;
    InteractiveView* view = find3DView(*m_viewGroup);
    if (!view) return;
    auto* line = new GlLine();
    line->setDrawEndPoints(false);
    ray = std::make_unique<LineObject>(line, nullptr, true);
    view->addObject(line);
    m_rayView = view;
  }
  if (point->object()->points().empty()) return;
  SharedImageSet& shots = driver()->shots();
  SharedImage* image = shots.get(i);
  if (!image) return;
  // The point is taken from world to texture coordinates, of which backproject gets the first two.
  // The first segment returned becomes the ray.
  Eigen::Vector4d const t = image->worldToTextureMatrix() * point->object()->points().front().homogeneous();
  auto segments = Utils::backproject(shots, i, {t.head<2>()}, Utils::TextureCoordinates);
  if (segments.empty()) return;
  GlLine* line = ray->object();
  line->setPoints({segments.front().end, segments.front().start});
  line->setColor(kRowYellow);
  line->setPointSize(0.0f);
  // Not tied to the focused shot: the rays of several shots can show together in 3-D.
  ray->setVisible(annotationsShown() && initialized());
  if (m_rayView) m_rayView->requestUpdate();
}

void KeyPointWidgetInternal::updateShotErrorLineAnnot(int i) {
  if (!m_keyPoints || i < 0 || i >= m_shotCount) return;
  auto q = m_keyPoints->forwardProjection(m_keyName, i);
  auto const& point = m_shotPoints[std::size_t(i)];
  auto& line = m_errorLines[std::size_t(i)];
  // Hidden rather than removed, so that the line can be reused once both ends exist again.
  if (!q || !point || !m_shotSettled[std::size_t(i)] || point->object()->points().empty()) {
    if (line) line->setVisible(false);
    return;
  }
  if (!line) {
    auto* l = new GlLine();
    l->setDrawEndPoints(false);
    l->setPointSize(0.0f);
    l->setColor(kRowRed);
    l->setLineWidth(1.0);
    line = std::make_unique<LineObject>(l, nullptr, true);
    m_view2D->addObject(l);
  }
  // Runs from the forward projection q, set at z = 0, to the placed point, so a longer line means
  // a larger mismatch. With q = (100, 50) and a point at (103, 54, 0) its length is 5.
  line->object()->setPoints({Eigen::Vector3d(q->x(), q->y(), 0), point->object()->points().front()});
  line->setVisible(i == focusedShot() && annotationsShown() && initialized());
  redraw2D();
}

void KeyPointWidgetInternal::clearKeyPoint() {
  if (!m_keyPoints) return;
  unsetVolumeAnnot();
  m_keyPoints->unsetVolumeKeyPoint(m_keyName);
  for (int i = 0; i < m_shotCount; ++i) {
    unsetShotAnnot(i);
    m_keyPoints->unsetShotKeyPoint(i, m_keyName);
    for (int j = 0; j < m_shotCount; ++j)
      if (j != i) unsetEpipolarLineAnnot(j);
    updateTargetPointRays(i);
    updateShotErrorLineAnnot(i);
  }
}

void KeyPointWidgetInternal::afterInitialization() {
  for (int i = 0; i < m_shotCount; ++i) updateTargetPointRays(i);
}

// Applies the same rules as the single update methods: 2-D objects need their shot in focus, rays
// and error lines need the initialization, and the volume point needs only the panel's switch.
void KeyPointWidgetInternal::refreshVisibility() {
  if (!m_keyPoints) return;
  bool const shown = annotationsShown(), init = initialized();
  int const f = focusedShot();
  for (int i = 0; i < m_shotCount; ++i) {
    if (auto& p = m_shotPoints[std::size_t(i)]) p->setVisible(shown && i == f);
    if (auto& r = m_targetRays[std::size_t(i)]) r->setVisible(shown && init);
    if (auto& e = m_errorLines[std::size_t(i)]) e->setVisible(shown && init && i == f);
    for (auto& l : m_epipolarLines[std::size_t(i)])
      if (l) l->setVisible(shown && i == f);
  }
  if (m_volumePoint) m_volumePoint->setVisible(shown);
}

// --- user actions -------------------------------------------------------------------------------------------

void KeyPointWidgetInternal::onManipulatorEvent(Manipulator* manipulator, void* event) {
  if (!event || !m_keyPoints) return;
  int const kind = *static_cast<int const*>(event);
  if (!rowTakesEvent(kind)) return;
  // Only a release with the right button removes a point; the other accepted events store its
  // position.
  bool const removal = kind == Manipulator::Released && manipulator->buttonState() == Manipulator::RightButton;
  if (m_volumePoint && m_volumePoint->manipulator() == manipulator) {
    if (removal) {
      unsetVolumeAnnot();
      m_keyPoints->unsetVolumeKeyPoint(m_keyName);
      return;
    }
    auto const& pts = m_volumePoint->object()->points();
    if (pts.empty()) return;
    m_keyPoints->setVolumeKeyPoint(m_keyName, pts.front());
    // The volume point is projected into each shot, so one move shifts the error lines of all of
    // them.
    for (int j = 0; j < m_shotCount; ++j) updateShotErrorLineAnnot(j);
    return;
  }
  for (int i = 0; i < m_shotCount; ++i) {
    auto& point = m_shotPoints[std::size_t(i)];
    if (!point || point->manipulator() != manipulator) continue;
    if (removal) {
      unsetShotAnnot(i);
      m_keyPoints->unsetShotKeyPoint(i, m_keyName);
    } else {
      if (point->object()->points().empty()) return;
      m_keyPoints->setShotKeyPoint(i, m_keyName, point->object()->points().front());
      // Must be set before the ray and error line updates, which skip an unsettled point. In the
      // same way m_keyPoints recomputes the epipolar lines before updateEpipolarLineAnnot reads
      // them for the other shots.
      m_shotSettled[std::size_t(i)] = true;
      m_keyPoints->updateEpipolarLines(i, m_keyName);
      for (int j = 0; j < m_shotCount; ++j)
        if (j != i) updateEpipolarLineAnnot(j);
      updateTargetPointRays(i);
      updateShotErrorLineAnnot(i);
    }
    // The panel may move on to another shot (and resynchronise) from here: nothing of this row is used after.
    shotKeyPointSet.emitSignal(i);
    return;
  }
}

void KeyPointWidgetInternal::onShotButton(int i, bool checked) {
  if (checked) {
    addShotAnnot(i);
    return;
  }
  unsetShotAnnot(i);
  if (m_keyPoints) m_keyPoints->unsetShotKeyPoint(i, m_keyName);
  for (int j = 0; j < m_shotCount; ++j)
    if (j != i) unsetEpipolarLineAnnot(j);
}

void KeyPointWidgetInternal::onVolumeButton(bool checked) {
  if (checked) {
    addVolumeAnnot();
    return;
  }
  unsetVolumeAnnot();
  if (m_keyPoints) m_keyPoints->unsetVolumeKeyPoint(m_keyName);
}

void KeyPointWidgetInternal::onReload() {
  // The focus moves to the first shot before the points are made, since addShotAnnot shows only
  // the point of the focused shot; placing then starts there.
  driver()->shots().setFocus(0);
  for (int i = 0; i < m_shotCount; ++i) {
    unsetShotAnnot(i);
    if (m_keyPoints) m_keyPoints->unsetShotKeyPoint(i, m_keyName);
    for (int j = 0; j < m_shotCount; ++j)
      if (j != i) unsetEpipolarLineAnnot(j);
    addShotAnnot(i);
  }
  unsetVolumeAnnot();
  if (m_keyPoints) m_keyPoints->unsetVolumeKeyPoint(m_keyName);
  addVolumeAnnot();
}

// Rays and the volume point are left out, as their visibility does not depend on the focus;
// refreshVisibility covers them.
void KeyPointWidgetInternal::onSelectionChanged() {
  bool const shown = annotationsShown(), init = initialized();
  int const f = focusedShot();
  for (int i = 0; i < m_shotCount; ++i) {
    if (auto& p = m_shotPoints[std::size_t(i)]) p->setVisible(shown && i == f);
    if (auto& e = m_errorLines[std::size_t(i)]) e->setVisible(shown && init && i == f);
    for (auto& l : m_epipolarLines[std::size_t(i)])
      if (l) l->setVisible(shown && i == f);
  }
  redraw2D();
}

}  // namespace Tessarin::CT::internal
