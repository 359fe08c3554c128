#pragma once
// Controller of the spectral X-ray simulation: the generic parameter panel, the controllers of its two
// embedded algorithms (projection-matrix input/output and the geometry editor) shown collapsed beneath it,
// and an outline of the simulated geometry in the first 3-D view while "visualizeGeometry" is on. The
// nested controllers belong to this controller; the main window only shows them. A nested controller of
// an unexpected class is deleted at once and not shown.
// Tests: tests/gui/SimulationControllersTest.cpp.
#include <QPointer>

#include <memory>

#include "Widgets/AlgorithmControllers.h"

namespace Tessarin::CT {

class ConeBeamGeometryVisualisation;
class GeometryAlgorithmController;
class SpectralXRaySimulation;

class SpectralXRaySimulationController : public DefaultAlgorithmController {
public:
  explicit SpectralXRaySimulationController(SpectralXRaySimulation* simulation);
  ~SpectralXRaySimulationController() override;

  void init() override;
  void onParameterChanged(std::string const& name) override;

  GeometryAlgorithmController* geometryController() const { return m_geometryController.get(); }
  DefaultAlgorithmController* matrixController() const { return m_matrixController.get(); }
  ConeBeamGeometryVisualisation* visualisation() const { return m_visualisation.get(); }

private:
  /// The registered controller of a nested algorithm, kept when it is a T; shown collapsed.
  template <typename T>
  std::unique_ptr<T> nestedController(Algorithm* algorithm);

  SpectralXRaySimulation* m_simulation;
  std::unique_ptr<GeometryAlgorithmController> m_geometryController;
  std::unique_ptr<DefaultAlgorithmController> m_matrixController;
  std::unique_ptr<ConeBeamGeometryVisualisation> m_visualisation;
  // The window and display may go before this controller (a controller made outside the window).
  QPointer<MainWindowBase> m_liveMain;
  QPointer<DisplayWidgetMulti> m_liveDisplay;
};

}  // namespace Tessarin::CT
