#pragma once
// Controllers of algorithms that embed a reconstruction (metal-artefact reduction, beam-hardening
// compensation, geometry self-calibration, auto-focus motion compensation): the algorithm's own panel, and
// a reconstruction controller for the embedded reconstruction that the main window shows beside it. This
// controller owns the embedded controller; the main window only shows it. Without the decorator interface
// or without an embedded reconstruction no embedded controller is made.
#include <memory>

#include "Widgets/AlgorithmControllers.h"

namespace Tessarin::CT {

class AlgorithmReconstructionDecoratorInterface;
class AutoFocusMotionCompensationAlgorithm;
class GeometrySelfCalibration;
class ReconstructionAlgorithmController;

class AlgorithmReconstructionDecoratorController : public DefaultAlgorithmController {
public:
  explicit AlgorithmReconstructionDecoratorController(Algorithm* algorithm);
  ~AlgorithmReconstructionDecoratorController() override;
  void init() override;

  AlgorithmReconstructionDecoratorInterface* decorator() const { return m_decorator; }
  ReconstructionAlgorithmController* reconstructionController() const { return m_reconController.get(); }

protected:
  /// Hides the generic Compute button and adds a button of this name that computes the same way.
  void addOwnComputeButton(QString const& text, QString const& objectName);

private:
  AlgorithmReconstructionDecoratorInterface* m_decorator;
  std::unique_ptr<ReconstructionAlgorithmController> m_reconController;
};

class GeometrySelfCalibrationController : public AlgorithmReconstructionDecoratorController {
public:
  explicit GeometrySelfCalibrationController(GeometrySelfCalibration* algorithm);
  ~GeometrySelfCalibrationController() override;
  void init() override;

private:
  GeometrySelfCalibration* m_selfCalibration;
};

class AutoFocusMotionCompensationAlgorithmController : public AlgorithmReconstructionDecoratorController {
public:
  explicit AutoFocusMotionCompensationAlgorithmController(AutoFocusMotionCompensationAlgorithm* algorithm);
  ~AutoFocusMotionCompensationAlgorithmController() override;
  void init() override;

private:
  AutoFocusMotionCompensationAlgorithm* m_autoFocus;
};

}  // namespace Tessarin::CT
