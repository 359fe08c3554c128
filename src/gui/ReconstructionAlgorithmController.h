#pragma once
// Controller of the reconstruction: the generic parameter panel, plus a usable problem and solver preset
// ("LeastSquaresProblem" with "FDK") when none is chosen, the volume handed to the data model at init,
// the volume box (yellow) and region-of-interest box (white) in the 3-D and MPR views, the volume box
// projected into the 2-D projection view, and the cost plot of iterative solvers: the check box "Plot the cost
// function" switches the solver's cost logging on (it is off by default, and FDK logs nothing), and the plot
// joins the display with its first value. Dragging a box sets the
// algorithm's volume descriptor: voxel counts kept, spacing = size / count, rotation dropped.
#include <memory>

#include "Widgets/AlgorithmControllers.h"
#include "Widgets/Manipulators.h"

class QCheckBox;

namespace Tessarin {
class PlotView;
}

namespace Tessarin::CT {

class GlProjectiveObject;
class ReconstructionAlgorithm;
class Solver;

class ReconstructionAlgorithmController : public DefaultAlgorithmController {
public:
  using Box = Interactive<GlBox, BoxAnnotationManipulator>;

  explicit ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm);
  ~ReconstructionAlgorithmController() override;
  void init() override;
  void onCompute() override;

protected:
  std::vector<ParameterBase const*> panelParameters() const override;
  /// The volume: every run writes it in place, so a cancelled or failed one would leave it half written.
  std::vector<SharedImageSet*> setsWrittenInPlace() const override;
  void setsPutBack() override;

public:

  ReconstructionAlgorithm* reconstructionAlgorithm() const { return m_algorithm; }
  Box* volumeBox() const { return m_volumeBox.get(); }
  Box* regionBox() const { return m_regionBox.get(); }
  GlProjectiveObject* projectiveObject() const { return m_projective.get(); }
  PlotView* costPlot() const { return m_costPlot.get(); }
  QCheckBox* showBoxesCheckBox() const { return m_showBoxes; }
  QCheckBox* plotCostCheckBox() const { return m_plotCost; }

private:
  void refreshVolumeBox();
  void refreshRegionBox();
  void onVolumeBoxChanged();
  void onRegionBoxChanged();
  void hookUpCostPlot();

  bool m_showBoundingBoxes = true;
  ReconstructionAlgorithm* m_algorithm;
  std::unique_ptr<Box> m_volumeBox;
  std::unique_ptr<Box> m_regionBox;
  std::unique_ptr<GlProjectiveObject> m_projective;
  std::unique_ptr<PlotView> m_costPlot;
  QCheckBox* m_showBoxes = nullptr;
  QCheckBox* m_plotCost = nullptr;
  bool m_plotCostOn = false;
  bool m_costPlotShown = false;
  std::shared_ptr<SignalConnection> m_costConnection;
  Solver const* m_costSolver = nullptr;  ///< the solver feeding the plot, for comparison only
};

}  // namespace Tessarin::CT
