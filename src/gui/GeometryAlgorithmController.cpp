/*
 * Plots nine curves over the frames of an image set and redraws them when a parameter or the set's
 * selection changes. init creates the plot and connects the selection signal. The parameter
 * callbacks run the base class first and then updatePlotView, which reads everything afresh from
 * the algorithm, so no curve data is kept between calls. The plot view is owned here and only
 * registered with the display, hence the destructor takes it out there before deleting it.
 */
#include "gui/GeometryAlgorithmController.h"

#include <cmath>

#include <Eigen/LU>

#include "Lib/Geometry/Pose.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/PlotView.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryAlgorithm.h"
#include "geometry/GeometryGenerator.h"
#include "geometry/GeometryUtils.h"
#include "geometry/MotionModelGenerator.h"

namespace Tessarin::CT {

GeometryAlgorithmController::GeometryAlgorithmController(GeometryAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false), m_algorithm(algorithm) {}

GeometryAlgorithmController::~GeometryAlgorithmController() {
  if (m_plot && m_disp) m_disp->removeView(m_plot.get());
  m_plot.reset();
}

void GeometryAlgorithmController::init() {
  DefaultAlgorithmController::init();
  if (!m_algorithm) return;
  m_algorithm->set().signalSelectionChanged.connect(this, [this] { updatePlotView(); });
  if (m_plot) return;
  auto plot = std::make_unique<GlPlotView>();
  plot->setXLabel("frames");
  plot->setYLabel("deg/mm");
  plot->setGrid(true, false, true, true);
  m_plot = std::make_unique<PlotView>(std::move(plot), nullptr, true);
  m_plot->setObjectName("geometryPlot");
  m_plot->setVisible(m_algorithm->plotGeometry.value());
  if (m_disp) m_disp->addView(m_plot.get());
  m_plot->setVisible(m_algorithm->plotGeometry.value());
}

void GeometryAlgorithmController::onAlgorithmParametersChanged() {
  DefaultAlgorithmController::onAlgorithmParametersChanged();
  updatePlotView();
}

void GeometryAlgorithmController::onParameterChanged(std::string const& name) {
  DefaultAlgorithmController::onParameterChanged(name);
  updatePlotView();
}

void GeometryAlgorithmController::updatePlotView() {
  // Until init has made the plot there is nothing to draw into, so earlier calls end here.
  if (!m_plot || !m_algorithm) return;
  GlPlotView* plot = m_plot->plot();
  plot->clear();
  bool const on = m_algorithm->plotGeometry.value();
  m_plot->setVisible(on);
  if (GlPlotLegend* legend = m_plot->legend()) {
    legend->addLegend("Geometry parameters", {});
    legend->setVisible(on);
  }
  // When switched off, the plot is already cleared and hidden, and the per-frame geometry need not
  // be computed.
  if (!on) return;
  SharedImageSet& set = m_algorithm->set();
  auto* metadata = set.components().get<ConeBeamMetadata>();
  int const count = set.size();
  std::vector<GeometryUtils::FullGeometryRepresentation> reference;
  if (auto const& id = m_algorithm->plotRelativeTo.value(); id && metadata)
    if (auto* g = metadata->p_generator(*id); g && g->value()) reference = g->value()->computeFullGeometryRepresentation(set);
  auto frames = GeometryUtils::perFrameGeometry(set);
  // Frames without geometry keep zero in all nine series, so each curve has exactly count points
  // and index i is frame i.
  std::vector<std::vector<double>> series(9, std::vector<double>(static_cast<std::size_t>(count), 0.0));
  for (int i = 0; i < count; ++i) {
    if (i >= static_cast<int>(frames.size()) || !frames[i]) continue;
    Eigen::Matrix4d M = frames[i]->matrixWorldToDetector;
    Eigen::Vector3d source = frames[i]->locationSourceInDetectorSpace;
    if (i < static_cast<int>(reference.size())) {
      // The pose relative to the reference is the identity where both agree. Frames beyond the end
      // of the reference, or all of them when it is empty, stay absolute.
      M = reference[i].matrixWorldToDetector.inverse() * M;
      source -= reference[i].locationSourceInDetectorSpace;
    }
    Eigen::Vector3d t, r;
    Pose::matToEuler(M, t, r);
    for (int k = 0; k < 3; ++k) {
      // Translation fills series 0 to 2, rotation 3 to 5 and source 6 to 8, the order of the
      // labels and styles below; rotation Y (k = 1) lands in series 4.
      series[k][i] = t[k];
      series[3 + k][i] = r[k];
      series[6 + k][i] = source[k];
    }
  }
  char const* const labels[9] = {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y",
                                 "Rotation Z",    "Source X",      "Source Y",      "Source Z"};
  char const* const styles[9] = {"r-", "y-", "w-", "m-", "b-", "g-", "r.", "y.", "m."};
  int const f = set.focus();
  std::vector<double> controlPoints;
  int poses = 0;
  if (metadata)
    if (auto* selected = metadata->selectedGenerator(); selected && selected->value())
      if (auto* motion = dynamic_cast<MotionModelGenerator*>(selected->value().get())) {
        poses = motion->p_motionModel->numberOfFrames();
        for (int j = 0; j < motion->numControlPointLocations(); ++j)
          if (auto* location = motion->controlPointLocation(j)) controlPoints.push_back(location->value());
      }
  std::vector<std::pair<std::string, std::string>> legendEntries;
  for (int k = 0; k < 9; ++k) {
    plot->addPlot2d(series[k], styles[k], false, true);
    legendEntries.emplace_back(labels[k], styles[k]);
    if (f >= 0 && f < count) plot->addPlot2d(std::vector<Eigen::Vector2d>{{double(f), series[k][f]}}, "wn*", false, true);
    if (!controlPoints.empty()) {
      std::vector<Eigen::Vector2d> markers;
      for (double p : controlPoints) {
        // A location is a fraction of the pose range: with 101 poses, 0.255 gives x = 25.5, and
        // the marker takes its height from frame 25. A frame index outside the set gets no marker.
        double const x = p * (poses - 1);
        int const frame = static_cast<int>(std::trunc(x));
        if (frame >= 0 && frame < count) markers.emplace_back(x, series[k][frame]);
      }
      plot->addPlot2d(markers, "yn*", false, true);
    }
  }
  if (GlPlotLegend* legend = m_plot->legend()) legend->addLegend("Geometry parameters", legendEntries);
  m_plot->update();
}

}  // namespace Tessarin::CT
