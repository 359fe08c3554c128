#pragma once
// Base of the pose-initialisation panels of the X-ray 2D-3D registration controller. A panel edits the
// inputs of one initialisation object and draws its annotations into the shots' 2-D view and the volume's
// view group; it borrows all four and owns only what it draws. The controller shows one panel at a time
// and calls the virtuals below at fixed moments.
#include <QWidget>

#include <string>

#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin {
class ImageView2D;
class MainWindowBase;
class ViewGroup;
}  // namespace Tessarin

namespace Tessarin::CT {

class XRay2D3DRegistrationInitialization;

class XRay2D3DRegistrationInitializationController : public QWidget {
public:
  XRay2D3DRegistrationInitializationController(QWidget* parent, ImageView2D& view, ViewGroup& viewGroup,
                                               XRay2D3DRegistrationInitialization& initialization,
                                               MainWindowBase& mainWindow);
  ~XRay2D3DRegistrationInitializationController() override;

  /// Label in the controller's mode selector.
  virtual std::string name() const = 0;
  /// The mode the panel serves; the controller places panels by slot, not by this.
  virtual XRay2D3DRegistrationAlgorithm::InitializationMode initializationMode() const;
  /// After the algorithm's initialize() succeeded with this panel's mode selected.
  virtual void afterInitialization() {}
  /// After any change of the scene or the pose, on every panel.
  virtual void onSceneChanged() {}
  /// Shows or hides everything the panel draws.
  virtual void setAnnotationsVisible(bool /*visible*/) {}

protected:
  ImageView2D& m_view;
  ViewGroup& m_viewGroup;
  XRay2D3DRegistrationInitialization& m_initialization;
  MainWindowBase& m_mainWindow;
};

}  // namespace Tessarin::CT
