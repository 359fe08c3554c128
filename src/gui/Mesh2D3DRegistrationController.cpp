/*
 * Nests the controller of the synthetic-CT algorithm inside a registration controller whose base
 * works on the mesh algorithm's embedded registration. Init builds the nested controller through
 * the factory and attaches it to the main window before the base init runs; destruction undoes
 * this in reverse, while the base part is still alive.
 */
#include "gui/Mesh2D3DRegistrationController.h"

#include "Lib/AlgorithmFactory.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Views.h"
#include "registration/Mesh2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT {

Mesh2D3DRegistrationController::Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm)
    : XRay2D3DRegistrationAlgorithmController(algorithm ? &algorithm->m_registration : nullptr, nullptr, nullptr),
      m_meshAlgorithm(algorithm) {}

Mesh2D3DRegistrationController::~Mesh2D3DRegistrationController() {
  // The main window lets go of the controller before reset deletes it.
  if (m_main) m_main->removeNestedController(m_syntheticCTController.get());
  m_syntheticCTController.reset();
  if (m_meshAlgorithm && m_disp) m_disp->hideData(&m_meshAlgorithm->m_registration.volume());
}

Algorithm* Mesh2D3DRegistrationController::closedAlgorithm() const { return m_meshAlgorithm; }

std::string Mesh2D3DRegistrationController::title() const {
  std::string const name = m_meshAlgorithm ? m_meshAlgorithm->factoryInfo().name : std::string();
  return name.empty() ? "Mesh 2D-3D Registration" : name;
}

void Mesh2D3DRegistrationController::init() {
  if (m_meshAlgorithm) {
    AlgorithmController* c = FactoryRegistry::get().createAlgorithmController(&m_meshAlgorithm->m_syntheticCTAlgorithm);
    auto* d = dynamic_cast<DefaultAlgorithmController*>(c);
    // The factory's result is owned here, so one of another type is deleted and the member ends up
    // null.
    if (!d) delete c;
    // On a repeated init the earlier controller leaves the main window before reset destroys it.
    if (m_main && m_syntheticCTController) m_main->removeNestedController(m_syntheticCTController.get());
    m_syntheticCTController.reset(d);
    if (d) {
      d->setAddAlgorithmToHistory(false);
      if (m_main) {
        m_main->addNestedController(d);
        if (DefaultControllerDecorator* frame = m_main->controllerFrame(d)) frame->setExpanded(false);
      } else {
        d->init();
      }
    }
  }
  XRay2D3DRegistrationAlgorithmController::init();
}

}  // namespace Tessarin::CT
