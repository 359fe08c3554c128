#pragma once
// Controller of the mesh 2D-3D registration: the X-ray registration controller on the embedded driver
// (shots against the mesh's synthetic CT) plus the default controller of the synthetic-CT algorithm,
// which this controller owns and the main window only shows. Closing removes that controller and hides
// the synthetic volume before the registration's views go. Tests: tests/gui/RegistrationControllersTest.cpp.
#include <memory>

#include "gui/XRay2D3DRegistrationAlgorithmController.h"

namespace Tessarin::CT {

class Mesh2D3DRegistrationAlgorithm;

class Mesh2D3DRegistrationController : public XRay2D3DRegistrationAlgorithmController {
public:
  explicit Mesh2D3DRegistrationController(Mesh2D3DRegistrationAlgorithm* algorithm);
  ~Mesh2D3DRegistrationController() override;

  void init() override;
  /// The mesh registration's name: the driver it shows is embedded and has none of its own.
  std::string title() const override;
  DefaultAlgorithmController* syntheticCTController() const { return m_syntheticCTController.get(); }
  Mesh2D3DRegistrationAlgorithm* meshAlgorithm() const { return m_meshAlgorithm; }

protected:
  Algorithm* closedAlgorithm() const override;

private:
  Mesh2D3DRegistrationAlgorithm* m_meshAlgorithm;
  std::unique_ptr<DefaultAlgorithmController> m_syntheticCTController;
};

}  // namespace Tessarin::CT
