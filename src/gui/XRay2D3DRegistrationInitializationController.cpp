/*
 * Binds a pose-initialisation panel to the views, initialisation object and main window it works
 * with, and gives it the mode Custom unless a derived panel overrides that.
 */
#include "gui/XRay2D3DRegistrationInitializationController.h"

namespace Tessarin::CT {

// Only references are kept, so all four objects must outlive the panel.
XRay2D3DRegistrationInitializationController::XRay2D3DRegistrationInitializationController(
    QWidget* parent, ImageView2D& view, ViewGroup& viewGroup, XRay2D3DRegistrationInitialization& initialization,
    MainWindowBase& mainWindow)
    : QWidget(parent), m_view(view), m_viewGroup(viewGroup), m_initialization(initialization), m_mainWindow(mainWindow) {}

XRay2D3DRegistrationInitializationController::~XRay2D3DRegistrationInitializationController() = default;

XRay2D3DRegistrationAlgorithm::InitializationMode XRay2D3DRegistrationInitializationController::initializationMode()
    const {
  return XRay2D3DRegistrationAlgorithm::Custom;
}

}  // namespace Tessarin::CT
