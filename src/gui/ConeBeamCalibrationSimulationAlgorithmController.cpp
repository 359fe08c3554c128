/*
 * Carries the simulated projections from a compute to the marker view. postprocessOutput remembers
 * the two sets, onAlgorithmOutputChanged shows them and hooks up the focus signal, and followFocus
 * then redraws the markers for each newly selected frame. The remembered sets are plain pointers,
 * so onDataDeleting has to clear them before the data goes away. The window, display and marker
 * view can vanish earlier than the controller and are tested before use.
 */
#include "gui/ConeBeamCalibrationSimulationAlgorithmController.h"

#include <algorithm>

#include "Core/Properties.h"
#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "gui/ConeBeamGeometryController.h"

namespace Tessarin::CT {

// The base class's window and display pointers are copied into QPointers, which turn null by
// themselves when the widgets are destroyed.
ConeBeamCalibrationSimulationAlgorithmController::ConeBeamCalibrationSimulationAlgorithmController(
    ConeBeamCalibrationSimulationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), false, false),
      m_algorithm(algorithm),
      m_liveMain(m_main),
      m_liveDisplay(m_disp) {}

// The order matters. Signals are cut first so that no callback enters a half-destroyed controller,
// the fiducials leave while the marker view still exists, and the nested editor is taken out of
// the window before it is deleted. If the display already destroyed the view, m_markerView is null
// and the last block is skipped.
ConeBeamCalibrationSimulationAlgorithmController::~ConeBeamCalibrationSimulationAlgorithmController() {
  disconnectAll();
  if (m_focusConnection) m_focusConnection->disconnect();
  clear();
  if (m_geometryController && m_liveMain) m_liveMain->removeNestedController(m_geometryController.get());
  m_geometryController.reset();
  if (m_markerView) {
    if (m_liveDisplay) m_liveDisplay->removeView(m_markerView);
    delete m_markerView.data();
  }
}

// Null before the first compute and after the remembered set was deleted, so callers must test the
// result.
SharedImageSet* ConeBeamCalibrationSimulationAlgorithmController::distortedSet() const {
  if (m_algorithm && m_algorithm->projData()) return m_algorithm->projData();
  return m_distorted;
}

SharedImageSet* ConeBeamCalibrationSimulationAlgorithmController::undistortedSet() const {
  if (m_algorithm && m_algorithm->projDataNoDistortion()) return m_algorithm->projDataNoDistortion();
  return m_undistorted;
}

void ConeBeamCalibrationSimulationAlgorithmController::init() {
  DefaultAlgorithmController::init();
  if (!m_algorithm) return;
  // The geometry algorithm stays the simulation's: only its editor is handed to the main window to show.
  if (ConeBeamGeometryAlgorithm* geometry = m_algorithm->coneBeamGeomAlg(); geometry && !m_geometryController) {
    m_geometryController = std::make_unique<ConeBeamGeometryController>(geometry);
    if (m_liveMain) {
      m_liveMain->addNestedController(m_geometryController.get());
      if (DefaultControllerDecorator* frame = m_liveMain->controllerFrame(m_geometryController.get())) frame->setExpanded(true);
    } else {
      // Without a main window there is nothing to nest the editor in, so it is initialized
      // directly.
      m_geometryController->init();
    }
  }
  // Reports data about to be removed, while the pointer can still be compared with the remembered
  // sets.
  if (m_liveMain) m_liveMain->dataAboutToBeRemoved.connect(this, [this](Data* d) { onDataDeleting(d); });
  if (m_liveDisplay && !m_markerView) {
    m_liveDisplay->show2DViews(false);
    m_liveDisplay->show3DView(true);
    m_markerView = new ImageView2D;
    m_markerView->setObjectName("calibrationMarkerView");
    m_liveDisplay->addView(m_markerView);
    m_markerView->setVisible(true);
  }
}

void ConeBeamCalibrationSimulationAlgorithmController::postprocessOutput(OwningDataList output) {
  // The two projection sets come last (distorted, then undistorted); remember them before they are handed on.
  std::vector<SharedImageSet*> sets;
  // Only image sets with cone-beam metadata count, so other outputs do not disturb the positions
  // taken from the end: of three such sets the second is the distorted and the third the
  // undistorted one.
  for (Data* d : output.dataList())
    if (auto* s = dynamic_cast<SharedImageSet*>(d); s && ConeBeamMetadata::get(*s)) sets.push_back(s);
  if (sets.size() >= 2) {
    m_distorted = sets[sets.size() - 2];
    m_undistorted = sets.back();
  }
  if (m_liveMain) {
    // With a window the base class takes over the output, and sets kept from an earlier windowless
    // compute are released. Without one, m_kept owns the sets, which keeps the remembered pointers
    // valid.
    m_kept = OwningDataList();
    DefaultAlgorithmController::postprocessOutput(std::move(output));
  } else {
    m_kept = std::move(output);
  }
}

// Does nothing unless both sets exist, since the view shows them together and their focus is
// coupled.
void ConeBeamCalibrationSimulationAlgorithmController::onAlgorithmOutputChanged() {
  SharedImageSet* distorted = distortedSet();
  SharedImageSet* undistorted = undistortedSet();
  if (!distorted || !undistorted) return;
  if (m_markerView) {
    auto& slice = m_markerView->sliceView()->slice();
    slice.setData({{distorted, &distorted->components().getOrCreate<DisplayOptions2d>()},
                   {undistorted, &undistorted->components().getOrCreate<DisplayOptions2d>()}});
    m_markerView->requestUpdate();
  }
  updateMarkerProjections(distorted);
  // Aligns the frames once at the start; the connection below only reacts to later changes.
  undistorted->setFocus(distorted->focus());
  // One connection, on the current distorted set: a later compute moves it instead of adding another.
  if (m_followed != distorted) {
    if (m_focusConnection) m_focusConnection->disconnect();
    m_followed = distorted;
    m_focusConnection = distorted->signalSelectionChanged.connect(this, [this] { followFocus(); });
  }
}

// Setting the focus of the undistorted set does not lead back here, because only the distorted
// set's signal is connected.
void ConeBeamCalibrationSimulationAlgorithmController::followFocus() {
  SharedImageSet* distorted = distortedSet();
  SharedImageSet* undistorted = undistortedSet();
  if (!distorted || !undistorted) return;
  undistorted->setFocus(distorted->focus());
  updateMarkerProjections(distorted);
}

void ConeBeamCalibrationSimulationAlgorithmController::onDataDeleting(Data* data) {
  if (!data || (data != m_distorted && data != m_undistorted)) return;
  // Losing either set ends the coupling, as followFocus needs both. Resetting m_followed makes the
  // next compute connect again, even if the new set happens to get the old one's address.
  if (m_followed == m_distorted && m_focusConnection) m_focusConnection->disconnect();
  m_followed = nullptr;
  if (m_markerView) {
    // Takes the set out of the slice before it is destroyed, so the view is not left with a
    // pointer to deleted data; the other set stays visible.
    auto entries = m_markerView->sliceView()->slice().data();
    std::erase_if(entries, [data](auto const& e) { return e.first == data; });
    m_markerView->sliceView()->slice().setData(entries);
  }
  if (data == m_distorted) m_distorted = nullptr;
  if (data == m_undistorted) m_undistorted = nullptr;
}

// The display layout chosen in init is applied again after the base class's compute, so the marker
// view is showing afterwards.
void ConeBeamCalibrationSimulationAlgorithmController::onCompute() {
  DefaultAlgorithmController::onCompute();
  if (!m_liveDisplay) return;
  m_liveDisplay->show2DViews(false);
  m_liveDisplay->show3DView(true);
  if (m_markerView) m_markerView->setVisible(true);
  m_liveDisplay->update();
}

void ConeBeamCalibrationSimulationAlgorithmController::updatePropertiesWidget() {
  if (!m_propertiesWidget || !algorithm()) return;
  // p is a local copy, so removing the block from it hides the geometry in the panel without
  // changing the algorithm.
  Properties p;
  algorithm()->configuration(&p);
  // The geometry is edited in its own controller.
  p.deleteSubProperty("Geometry");
  m_propertiesWidget->setConfiguration(p);
  if (m_liveDisplay) m_liveDisplay->update();
}

void ConeBeamCalibrationSimulationAlgorithmController::onParameterChanged(std::string const& name) {
  DefaultAlgorithmController::onParameterChanged(name);
}

// The view holds plain pointers to the points, so each is removed from it before the fiducials are
// destroyed. Without a view they are just deleted.
void ConeBeamCalibrationSimulationAlgorithmController::clear() {
  GlView* view = m_markerView ? m_markerView->glView() : nullptr;
  for (auto const& f : m_fiducials)
    if (f && view) view->removeObject(f->object());
  m_fiducials.clear();
}

// Rebuilds the markers for the set's current frame, reusing existing fiducials and creating or
// removing only the difference. A negative focus is treated as frame 0.
void ConeBeamCalibrationSimulationAlgorithmController::updateMarkerProjections(SharedImageSet* set) {
  if (!set || !m_algorithm) return;
  int const f = std::max(0, set->focus());
  using Points = ConeBeamCalibrationSimulationAlgorithm::Points2;
  struct List {
    Points const& points;
    Eigen::Vector3d color;
  };
  List const lists[3] = {{m_algorithm->markerProjectionNoDistortion(), {1, 0, 0}},
                         {m_algorithm->markerProjectionDistortion(), {0, 0, 1}},
                         {m_algorithm->markerInitialEstimationProjection(), {0, 1, 0}}};
  // A list with no entry for the frame counts as empty: with f = 5, a list of 5 frames gives 0.
  // The same test guards the indexing in the loop below.
  auto countOf = [f](Points const& p) { return f < int(p.size()) ? p[std::size_t(f)].size() : std::size_t(0); };
  std::size_t const n = countOf(lists[0].points) + countOf(lists[1].points) + countOf(lists[2].points);
  GlView* view = m_markerView ? m_markerView->glView() : nullptr;
  // Surplus points must leave the view before resize destroys them: going from 60 markers to 40
  // removes entries 40 to 59. When the number grows, resize adds null entries that the loop fills.
  for (std::size_t i = n; i < m_fiducials.size(); ++i)
    if (m_fiducials[i] && view) view->removeObject(m_fiducials[i]->object());
  m_fiducials.resize(n);
  std::size_t i = 0;
  for (List const& list : lists) {
    if (countOf(list.points) == 0) continue;
    for (Eigen::Vector2d const& p : list.points[std::size_t(f)]) {
      auto& fiducial = m_fiducials[i++];
      if (!fiducial) {
        fiducial = std::make_unique<Fiducial>(new GlPoint, nullptr, true);
        if (view) view->addObject(fiducial->object());
      }
      // Everything is set again for reused fiducials too, because a slot can pass from one list to
      // another when the counts change and would otherwise keep the wrong colour.
      GlPoint& point = *fiducial->object();
      point.setEditable(false);
      point.setAlwaysVisible(true);
      point.setLineWidth(2.0);
      point.setPoint(Eigen::Vector3d(p.x(), p.y(), 0));
      point.setColor(list.color);
      point.setAlpha(0.5);
      point.setLabelVisible(false);
      point.setLabelText("-1");
    }
  }
  if (m_markerView) m_markerView->requestUpdate();
}

}  // namespace Tessarin::CT
