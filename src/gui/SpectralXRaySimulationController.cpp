/*
 * Shows the spectral simulation's parameter panel together with the controllers of its two
 * embedded algorithms and an outline of the simulated geometry. init() builds these in a fixed
 * order, matrix controller, geometry controller, outline, and stops at the first embedded
 * algorithm that is absent. onParameterChanged() later switches the existing outline on and off.
 * The destructor takes the outline out of the view and the controllers out of the window before it
 * deletes them.
 */
#include "gui/SpectralXRaySimulationController.h"

#include "Core/Log.h"
#include "GL/GlView.h"
#include "Lib/AlgorithmFactory.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "gui/GeometryAlgorithmController.h"
#include "simulation/spectral/SpectralXRaySimulation.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kSpectralCategory = "CT.SpectralXRaySimulation.Controller";
}

// The base's window and display pointers are copied into QPointers, which become null when their
// object is deleted; the code below tests these copies.
SpectralXRaySimulationController::SpectralXRaySimulationController(SpectralXRaySimulation* simulation)
    : DefaultAlgorithmController(simulation, QString(), true, false),
      m_simulation(simulation),
      m_liveMain(m_main),
      m_liveDisplay(m_disp) {}

SpectralXRaySimulationController::~SpectralXRaySimulationController() {
  // The view was given a raw pointer to the outline, so it has to let go before the outline is
  // deleted.
  if (m_visualisation && m_liveDisplay && m_liveDisplay->view3D(0)) m_liveDisplay->view3D(0)->glView()->removeObject(m_visualisation.get());
  m_visualisation.reset();
  // Out of the main window's frames before they go: the window only shows them.
  if (m_liveMain) {
    if (m_matrixController) m_liveMain->removeNestedController(m_matrixController.get());
    if (m_geometryController) m_liveMain->removeNestedController(m_geometryController.get());
  }
  m_matrixController.reset();
  m_geometryController.reset();
}

template <typename T>
std::unique_ptr<T> SpectralXRaySimulationController::nestedController(Algorithm* algorithm) {
  std::unique_ptr<AlgorithmController> made(FactoryRegistry::get().createAlgorithmController(algorithm));
  std::unique_ptr<T> kept;
  // Ownership moves from `made` to `kept` once the cast has succeeded, so the controller has one
  // owner at the end and is deleted once.
  if (auto* typed = dynamic_cast<T*>(made.get())) {
    made.release();
    kept.reset(typed);
  }
  if (!kept) return kept;  // an unexpected class is not shown; `made` deletes it
  kept->setAddAlgorithmToHistory(false);
  if (m_liveMain) {
    m_liveMain->addNestedController(kept.get());
    if (DefaultControllerDecorator* frame = m_liveMain->controllerFrame(kept.get())) frame->setExpanded(false);
  } else {
    kept->init();
  }
  return kept;
}

void SpectralXRaySimulationController::init() {
  DefaultAlgorithmController::init();
  if (!m_simulation) return;
  // Returning here also skips the geometry controller and the outline.
  if (!m_simulation->matrixAlgorithm()) {
    Log::error(kSpectralCategory, "Matrix IO algorithm was not created. Abort creating matrix IO controller.");
    return;
  }
  // The null tests here and below keep a repeated init() from making second controllers.
  if (!m_matrixController) m_matrixController = nestedController<DefaultAlgorithmController>(m_simulation->matrixAlgorithm());
  if (!m_simulation->geometryAlgorithm()) {
    Log::error(kSpectralCategory, "Geometry algorithm was not created. Abort creating geometry controller.");
    return;
  }
  if (!m_geometryController)
    m_geometryController = nestedController<GeometryAlgorithmController>(m_simulation->geometryAlgorithm());
  if (!m_simulation->p_visualizeGeometry.value() || m_visualisation) return;
  m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(m_simulation->projections());
  m_visualisation->setRenderMode(ConeBeamDisplayOptions::Outline);
  m_visualisation->m_renderSource = true;
  if (m_liveDisplay && m_liveDisplay->view3D(0)) m_liveDisplay->view3D(0)->glView()->addObject(m_visualisation.get());
}

void SpectralXRaySimulationController::onParameterChanged(std::string const& name) {
  DefaultAlgorithmController::onParameterChanged(name);
  if (!m_simulation || !m_visualisation || name != m_simulation->p_visualizeGeometry.name()) return;
  bool const on = m_simulation->p_visualizeGeometry.value();
  // The object stays in the view; switching off changes its render mode and hides the source with
  // it.
  m_visualisation->setRenderMode(on ? ConeBeamDisplayOptions::Outline : ConeBeamDisplayOptions::Off);
  m_visualisation->m_renderSource = on;
  if (m_liveDisplay) m_liveDisplay->update();
}

}  // namespace Tessarin::CT
