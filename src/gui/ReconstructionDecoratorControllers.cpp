/*
 * Builds the panels of algorithms that wrap a reconstruction. The base controller's init() makes
 * and names a controller for the embedded reconstruction, hands it to the main window if there is
 * one, and then builds the algorithm's own panel through DefaultAlgorithmController::init(). The
 * two derived controllers run that init() first and then append a compute and a reset button, so
 * the generic compute button can be hidden if it exists.
 */
#include "gui/ReconstructionDecoratorControllers.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "Widgets/MainWindowBase.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"
#include "registration/AutoFocusMotionCompensationAlgorithm.h"
#include "registration/GeometrySelfCalibration.h"

namespace Tessarin::CT {

// The cast gives null for an algorithm without the decorator interface; init() then skips the
// embedded part.
AlgorithmReconstructionDecoratorController::AlgorithmReconstructionDecoratorController(Algorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false),
      m_decorator(dynamic_cast<AlgorithmReconstructionDecoratorInterface*>(algorithm)) {}

AlgorithmReconstructionDecoratorController::~AlgorithmReconstructionDecoratorController() {
  // Done while the embedded controller still exists, because the window does not own it and must
  // not be left pointing at a deleted one.
  if (m_reconController && m_main) m_main->removeNestedController(m_reconController.get());
  // The move empties the member before the controller is destroyed, so reconstructionController()
  // returns null to code that runs during that destruction.
  std::unique_ptr<ReconstructionAlgorithmController> gone = std::move(m_reconController);
}

void AlgorithmReconstructionDecoratorController::init() {
  ReconstructionAlgorithm* recon = m_decorator ? m_decorator->getReconAlgorithm() : nullptr;
  if (recon) {
    m_reconController = std::make_unique<ReconstructionAlgorithmController>(recon);
    m_reconController->setAddAlgorithmToHistory(false);
    // The embedded reconstruction comes from no factory: without a name its frame would have no title.
    std::string const owner = title();
    // The name is set before the controller is handed over. A title "Foo" gives "Reconstruction of
    // Foo", an empty title plain "Reconstruction".
    m_reconController->setName(QString::fromStdString(owner.empty() ? "Reconstruction" : "Reconstruction of " + owner));
    if (m_main) {
      m_main->addNestedController(m_reconController.get());
      if (DefaultControllerDecorator* frame = m_main->controllerFrame(m_reconController.get())) frame->setExpanded(false);
    } else {
      m_reconController->init();
    }
    // Two buttons both called "Compute" in one dock: the embedded one reconstructs only.
    if (QPushButton* button = m_reconController->computeButton()) button->setText(tr("Reconstruct"));
  }
  // Runs with or without an embedded reconstruction, so the algorithm's own panel is built in both
  // cases.
  DefaultAlgorithmController::init();
}

void AlgorithmReconstructionDecoratorController::addOwnComputeButton(QString const& text, QString const& objectName) {
  // The algorithm's own button replaces the generic one and computes as it does (progress, cancel, the reason
  // of a failure), under a name that says what it computes.
  if (computeButton()) computeButton()->hide();
  // The panel is the Qt parent and deletes the button with itself.
  auto* compute = new QPushButton(text, this);
  compute->setObjectName(objectName);
  layout()->addWidget(compute);
  connect(compute, &QPushButton::clicked, this, [this] { onCompute(); });
}

GeometrySelfCalibrationController::GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm)
    : AlgorithmReconstructionDecoratorController(algorithm), m_selfCalibration(algorithm) {}

GeometrySelfCalibrationController::~GeometrySelfCalibrationController() = default;

void GeometrySelfCalibrationController::init() {
  AlgorithmReconstructionDecoratorController::init();
  addOwnComputeButton(DefaultAlgorithmController::tr("Compute self-calibration"), "selfCalibrationCompute");
  auto* reset = new QPushButton(DefaultAlgorithmController::tr("Reset geometry"), this);
  reset->setObjectName("resetGeometry");
  layout()->addWidget(reset);
  // Calls the algorithm directly, not through onCompute().
  connect(reset, &QPushButton::clicked, this, [this] { m_selfCalibration->resetGeometry(); });
}

AutoFocusMotionCompensationAlgorithmController::AutoFocusMotionCompensationAlgorithmController(
    AutoFocusMotionCompensationAlgorithm* algorithm)
    : AlgorithmReconstructionDecoratorController(algorithm), m_autoFocus(algorithm) {}

AutoFocusMotionCompensationAlgorithmController::~AutoFocusMotionCompensationAlgorithmController() = default;

void AutoFocusMotionCompensationAlgorithmController::init() {
  AlgorithmReconstructionDecoratorController::init();
  addOwnComputeButton(DefaultAlgorithmController::tr("Compute auto focus"), "autoFocusCompute");
  auto* reset = new QPushButton(DefaultAlgorithmController::tr("Reset trajectory"), this);
  reset->setObjectName("resetTrajectory");
  layout()->addWidget(reset);
  connect(reset, &QPushButton::clicked, this, [this] { m_autoFocus->resetTrajectory(); });
}

}  // namespace Tessarin::CT
