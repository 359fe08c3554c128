#pragma once
// Controller of the grid-based distortion correction: the generic parameter panel; in the first 2-D view a
// circle per detected bead and a point per lattice node H (t, k, 1), t and k in [-20, 19], inside the frame's
// crop disc, only those of the current frame visible; "Select Missing Detection" lets the user place a bead
// the detection missed (one bead per placement, of the radius last drawn); and a plot of the grid-search
// profile when the algorithm publishes one (its debug mode), replacing the previous curve.
// The projection set is the one the algorithm was created for (its factory data).
// Tests: tests/gui/DistortionCorrectionControllerTest.cpp.
#include <QPointer>

#include <memory>
#include <vector>

#include "Core/Signal.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/Manipulators.h"

class QPushButton;

namespace Tessarin {
class GlCircle;
class GlPoint;
class PlotView;
class SharedImageSet;
template <int N>
class Tensor;
}  // namespace Tessarin

namespace Tessarin::CT {

class GridBasedDistortionCorrection;

class GridBasedDistortionCorrectionController : public DefaultAlgorithmController {
public:
  using Placement = Interactive<GlPoint, PointBasedAnnotationManipulator>;

  explicit GridBasedDistortionCorrectionController(GridBasedDistortionCorrection* algorithm);
  ~GridBasedDistortionCorrectionController() override;

  void init() override;
  /// Rebuilds the bead circles and lattice points of every frame.
  void updateCircles();
  /// Shows the profile plot with the similarity over the periods, in place of the previous curve.
  void showProfile(Tensor<1> const& periods, Tensor<1> const& similarity);

  std::vector<std::vector<std::unique_ptr<GlCircle>>> const& beadCircles() const { return m_circles; }
  std::vector<std::vector<std::unique_ptr<GlPoint>>> const& latticePoints() const { return m_points; }
  std::vector<std::unique_ptr<Placement>> const& placements() const { return m_placements; }
  double beadRadius() const { return m_beadRadius; }
  PlotView* profilePlot() const { return m_profile.get(); }
  QPushButton* missingDetectionButton() const { return m_missingButton; }
  SharedImageSet* projections() const { return m_set; }

private:
  void removeDrawnObjects();
  void onFrameChanged();
  void onProfileReady();
  void startPlacement();
  void onPlaced(Placement* placement);
  int currentFrame() const;

  GridBasedDistortionCorrection* m_algorithm;
  SharedImageSet* m_set = nullptr;
  std::vector<std::vector<std::unique_ptr<GlCircle>>> m_circles;
  double m_beadRadius = 0.0;
  std::vector<std::vector<std::unique_ptr<GlPoint>>> m_points;
  std::vector<std::unique_ptr<Placement>> m_placements;
  std::unique_ptr<PlotView> m_profile;
  QPushButton* m_missingButton = nullptr;
  // The window and display may go before this controller (a controller made outside the window).
  QPointer<MainWindowBase> m_liveMain;
  QPointer<DisplayWidgetMulti> m_liveDisplay;
};

}  // namespace Tessarin::CT
