#include "gui/ReconstructionDecoratorControllers.h"

#include <QPushButton>
#include <QVBoxLayout>

#include "Widgets/MainWindowBase.h"
#include "gui/ReconstructionAlgorithmController.h"
#include "reconstruction/AlgorithmReconstructionDecorator.h"
#include "registration/AutoFocusMotionCompensationAlgorithm.h"
#include "registration/GeometrySelfCalibration.h"

namespace Tessarin::CT {

AlgorithmReconstructionDecoratorController::AlgorithmReconstructionDecoratorController(Algorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false),
      m_decorator(dynamic_cast<AlgorithmReconstructionDecoratorInterface*>(algorithm)) {}

AlgorithmReconstructionDecoratorController::~AlgorithmReconstructionDecoratorController() {
  if (m_reconController && m_main) m_main->removeNestedController(m_reconController.get());
  std::unique_ptr<ReconstructionAlgorithmController> gone = std::move(m_reconController);
}

void AlgorithmReconstructionDecoratorController::init() {
  ReconstructionAlgorithm* recon = m_decorator ? m_decorator->getReconAlgorithm() : nullptr;
  if (recon) {
    m_reconController = std::make_unique<ReconstructionAlgorithmController>(recon);
    m_reconController->setAddAlgorithmToHistory(false);
    if (m_main) {
      m_main->addNestedController(m_reconController.get());
      if (DefaultControllerDecorator* frame = m_main->controllerFrame(m_reconController.get())) frame->setExpanded(false);
    } else {
      m_reconController->init();
    }
  }
  DefaultAlgorithmController::init();
}

GeometrySelfCalibrationController::GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm)
    : AlgorithmReconstructionDecoratorController(algorithm), m_selfCalibration(algorithm) {}

GeometrySelfCalibrationController::~GeometrySelfCalibrationController() = default;

void GeometrySelfCalibrationController::init() {
  AlgorithmReconstructionDecoratorController::init();
  auto* compute = new QPushButton(DefaultAlgorithmController::tr("Compute"), this);
  compute->setObjectName("selfCalibrationCompute");
  auto* reset = new QPushButton(DefaultAlgorithmController::tr("Reset geometry"), this);
  reset->setObjectName("resetGeometry");
  layout()->addWidget(compute);
  layout()->addWidget(reset);
  connect(compute, &QPushButton::clicked, this, [this] { m_selfCalibration->compute(); });
  connect(reset, &QPushButton::clicked, this, [this] { m_selfCalibration->resetGeometry(); });
}

AutoFocusMotionCompensationAlgorithmController::AutoFocusMotionCompensationAlgorithmController(
    AutoFocusMotionCompensationAlgorithm* algorithm)
    : AlgorithmReconstructionDecoratorController(algorithm), m_autoFocus(algorithm) {}

AutoFocusMotionCompensationAlgorithmController::~AutoFocusMotionCompensationAlgorithmController() = default;

void AutoFocusMotionCompensationAlgorithmController::init() {
  AlgorithmReconstructionDecoratorController::init();
  auto* compute = new QPushButton(DefaultAlgorithmController::tr("Compute"), this);
  compute->setObjectName("autoFocusCompute");
  auto* reset = new QPushButton(DefaultAlgorithmController::tr("Reset trajectory"), this);
  reset->setObjectName("resetTrajectory");
  layout()->addWidget(compute);
  layout()->addWidget(reset);
  connect(compute, &QPushButton::clicked, this, [this] { m_autoFocus->compute(); });
  connect(reset, &QPushButton::clicked, this, [this] { m_autoFocus->resetTrajectory(); });
}

}  // namespace Tessarin::CT
