/*
 * Draws bead circles and lattice points over the projections, lets the user add a bead by hand and
 * plots the similarity curve. After init, signals drive it: changed detections or a changed grid
 * rebuild the drawing through updateCircles, while a changed frame selection only toggles
 * visibility. m_circles and m_points are indexed by frame and own their objects; the view gets
 * bare pointers, so objects leave the view before they are destroyed. A bead placed by hand goes
 * from startPlacement to onPlaced, which hands an extended copy of the detections back to the
 * algorithm.
 */
#include "gui/GridBasedDistortionCorrectionController.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <Eigen/Core>

#include "GL/GlObject.h"
#include "GL/GlView.h"
#include "Lib/Data.h"
#include "Lib/SharedImageSet.h"
#include "Lib/Tensor.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/PlotView.h"
#include "Widgets/Views.h"
#include "calibration/distortion/GridBasedDistortionCorrection.h"

namespace Tessarin::CT {

namespace {
// Lattice coordinates drawn: [-kLatticeHalfExtent, kLatticeHalfExtent).
constexpr int kLatticeHalfExtent = 20;
}  // namespace

GridBasedDistortionCorrectionController::GridBasedDistortionCorrectionController(GridBasedDistortionCorrection* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false),
      m_algorithm(algorithm),
      m_liveMain(m_main),
      m_liveDisplay(m_disp) {
  // Without an algorithm m_set stays null, currentFrame gives -1 and updateCircles sizes its lists
  // for zero frames.
  if (algorithm) m_set = algorithm->factoryInfo().data.getImage();
}

GridBasedDistortionCorrectionController::~GridBasedDistortionCorrectionController() {
  // Signals go first, so that no handler runs on half-destroyed members. Drawn objects must leave
  // the view while m_circles and m_points still list them, hence the clearing comes after. The
  // removals check the display, since it may already be gone.
  disconnectAll();
  removeDrawnObjects();
  if (m_profile && m_liveDisplay) m_liveDisplay->removeView(m_profile.get());
  if (m_liveDisplay && m_liveDisplay->view2D(0))
    for (auto const& p : m_placements) m_liveDisplay->view2D(0)->removeObject(p->object());
  m_points.clear();
  m_circles.clear();
  m_profile.reset();
  m_placements.clear();
}

void GridBasedDistortionCorrectionController::init() {
  DefaultAlgorithmController::init();
  // Without an algorithm neither the plot nor the button is made, so profilePlot and
  // missingDetectionButton return null.
  if (!m_algorithm) return;
  m_algorithm->detectionsChanged.connect(this, [this] { updateCircles(); });
  m_algorithm->gridChanged.connect(this, [this] { updateCircles(); });
  if (m_set) m_set->signalSelectionChanged.connect(this, [this] { onFrameChanged(); });

  auto plot = std::make_unique<GlPlotView>();
  plot->setXLabel("T");
  plot->setYLabel("Similarity");
  plot->setGrid(true, false, true, true);
  m_profile = std::make_unique<PlotView>(std::move(plot), nullptr, false);
  m_profile->setObjectName("gridProfilePlot");
  if (m_liveDisplay) m_liveDisplay->addView(m_profile.get());
  m_algorithm->similarityCurveChanged.connect(this, [this] { onProfileReady(); });

  m_missingButton = new QPushButton(tr("Select Missing Detection"), this);
  m_missingButton->setObjectName("selectMissingDetection");
  connect(m_missingButton, &QPushButton::clicked, m_missingButton, [this] { startPlacement(); }, Qt::DirectConnection);
  layout()->addWidget(m_missingButton);
}

int GridBasedDistortionCorrectionController::currentFrame() const { return m_set ? m_set->focus() : -1; }

// Only takes the objects out of the view; ownership stays with m_circles and m_points, and the
// caller decides when they are destroyed. Does nothing once the display or its first 2-D view is
// gone.
void GridBasedDistortionCorrectionController::removeDrawnObjects() {
  GlView* view = m_liveDisplay && m_liveDisplay->view2D(0) ? m_liveDisplay->view2D(0)->glView() : nullptr;
  if (!view) return;
  for (auto const& frame : m_circles)
    for (auto const& c : frame) view->removeObject(c.get());
  for (auto const& frame : m_points)
    for (auto const& p : frame) view->removeObject(p.get());
}

void GridBasedDistortionCorrectionController::updateCircles() {
  removeDrawnObjects();
  // Deleted at the end of the update, once nothing draws them any more.
  auto oldCircles = std::move(m_circles);
  auto oldPoints = std::move(m_points);
  m_circles.clear();
  m_points.clear();
  int const frames = m_set ? m_set->size() : 0;
  m_circles.resize(std::size_t(frames));
  m_points.resize(std::size_t(frames));
  // Leaving here keeps one empty list per frame, so indexing by frame still works without
  // detections.
  if (!m_algorithm || !m_algorithm->detections()) return;
  GridBasedDistortionCorrection::Detections const detections = *m_algorithm->detections();
  GlView* view = m_liveDisplay && m_liveDisplay->view2D(0) ? m_liveDisplay->view2D(0)->glView() : nullptr;
  int const current = currentFrame();

  for (std::size_t f = 0; f < detections.size() && f < m_circles.size(); ++f)
    for (auto const& bead : detections[f]) {
      // The last bead visited wins: radii 4, 5 and 5.5 in turn leave 5.5, which onPlaced then
      // gives to a bead placed by hand.
      m_beadRadius = bead.radius;
      auto circle = std::make_unique<GlCircle>(Eigen::Vector3d(bead.center.x(), bead.center.y(), 0), bead.radius);
      circle->setAxes(Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY());
      circle->setVisible(int(f) == current);
      circle->setLabelVisible(false);
      circle->setEditable(false);
      if (view) view->addObject(circle.get());
      m_circles[f].push_back(std::move(circle));
    }

  auto const& homographies = m_algorithm->latticeHomographies();
  for (std::size_t f = 0; f < homographies.size() && f < m_circles.size(); ++f) {
    if (!homographies[f]) continue;
    Eigen::Matrix3d const& H = *homographies[f];
    for (int t = -kLatticeHalfExtent; t < kLatticeHalfExtent; ++t)
      for (int k = -kLatticeHalfExtent; k < kLatticeHalfExtent; ++k) {
        // H gives homogeneous coordinates, so dividing by the third one yields the image position.
        // With rows (10, 0, 100), (0, 10, 200) and (0, 0, 2), node t = 2, k = -3 maps to (120,
        // 170, 2) and lands at (60, 85).
        Eigen::Vector3d const q = H * Eigen::Vector3d(t, k, 1);
        Eigen::Vector2d const p(q.x() / q.z(), q.y() / q.z());
        if (!m_algorithm->isInsideCropRadius(p, int(f))) continue;
        auto point = std::make_unique<GlPoint>(Eigen::Vector3d(p.x(), p.y(), 0));
        point->setVisible(int(f) == current);
        if (view) view->addObject(point.get());
        m_points[f].push_back(std::move(point));
      }
  }
}

// Switches visibility on the existing objects instead of rebuilding them. A focus of -1 matches no
// frame and hides everything held in m_circles and m_points.
void GridBasedDistortionCorrectionController::onFrameChanged() {
  int const current = currentFrame();
  for (std::size_t f = 0; f < m_circles.size(); ++f)
    for (auto const& c : m_circles[f]) c->setVisible(int(f) == current);
  for (std::size_t f = 0; f < m_points.size(); ++f)
    for (auto const& p : m_points[f]) p->setVisible(int(f) == current);
  if (m_liveDisplay) m_liveDisplay->update();
}

void GridBasedDistortionCorrectionController::onProfileReady() {
  if (!m_algorithm) return;
  // The algorithm returns the similarity first, while showProfile takes the periods first. If
  // either is missing, the previous curve stays.
  auto const [similarity, periods] = m_algorithm->similarityCurve();
  if (similarity && periods) showProfile(*periods, *similarity);
}

void GridBasedDistortionCorrectionController::showProfile(Tensor<1> const& periods, Tensor<1> const& similarity) {
  if (!m_profile) return;
  m_profile->show();
  // One search, one curve: a new profile replaces the last.
  m_profile->plot()->clear();
  m_profile->plot()->addPlot2d(periods, similarity, "r-", false, true);
  m_profile->update();
}

void GridBasedDistortionCorrectionController::startPlacement() {
  auto* point = new GlPoint;
  auto* manipulator = new PointBasedAnnotationManipulator(*point);
  manipulator->setOptions(Manipulator::AllOptions);
  manipulator->setPlacing(true);
  m_placements.push_back(std::make_unique<Placement>(point, manipulator, true));
  // The raw pointer stays valid when m_placements grows, as only the unique_ptr moves. The
  // placement is kept until the controller is destroyed, so the lambda below can hold it.
  Placement* placement = m_placements.back().get();
  if (m_liveDisplay && m_liveDisplay->view2D(0)) m_liveDisplay->view2D(0)->addObject(point);
  // A placement reports several changes (the click, its release, later drags): the first with a position
  // places the bead, and the connection ends there.
  auto connection = std::make_shared<std::shared_ptr<SignalConnection>>();
  *connection = placement->signalChanged.connect(this, [this, placement, connection] {
    if (placement->object()->points().empty()) return;
    if (*connection) (*connection)->disconnect();
    onPlaced(placement);
  });
}

void GridBasedDistortionCorrectionController::onPlaced(Placement* placement) {
  if (m_liveDisplay && m_liveDisplay->view2D(0)) m_liveDisplay->view2D(0)->removeObject(placement->object());
  // The bead belongs to the frame focused when the position arrives, which may differ from the one
  // shown when the button was pressed. With no set, or before updateCircles has sized m_circles,
  // the frame is out of range and nothing is added.
  int const f = currentFrame();
  if (f < 0 || f >= int(m_circles.size())) return;
  Eigen::Vector3d const centre = placement->object()->points().front();
  auto circle = std::make_unique<GlCircle>(centre, m_beadRadius);
  circle->setAxes(Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY());
  circle->setLabelVisible(false);
  circle->setEditable(false);
  if (m_liveDisplay && m_liveDisplay->view2D(0)) m_liveDisplay->view2D(0)->glView()->addObject(circle.get());
  m_circles[std::size_t(f)].push_back(std::move(circle));

  auto const& detections = m_algorithm->detections();
  if (!detections || f >= int(detections->size())) return;
  // The list is copied, extended and handed over whole, so the beads of the other frames go back
  // unchanged.
  GridBasedDistortionCorrection::Detections copy = *detections;
  GridBasedDistortionCorrection::BeadDetection bead;
  bead.center = centre.head<2>();
  bead.radius = m_beadRadius;
  copy[std::size_t(f)].push_back(bead);
  m_algorithm->setBeadsCenters(std::move(copy));
}

}  // namespace Tessarin::CT
