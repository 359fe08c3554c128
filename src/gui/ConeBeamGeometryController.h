#pragma once
// Editor of the legacy parametric cone-beam geometry: every scalar in a spin box (three tabs), the
// iso-matrix in a matrix editor, the switch to stored per-frame matrices, the motion switch, and loading or
// exporting projection matrices. Every edit is written at once and announced with geometryChanged. Widgets
// are refreshed silently (updateGUI never writes back). The form is built in code with the object names
// other code looks widgets up by.
#include <QWidget>

#include <functional>

#include <Eigen/Core>

#include "Core/Signal.h"
#include "Lib/Plugin/AlgorithmController.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace Tessarin {
class Data;
class SharedImageSet;
class TransformationMatrixWidget;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometry;
class ConeBeamGeometryAlgorithm;

class ConeBeamGeometryController : public QWidget, public AlgorithmController, public SignalReceiver {
public:
  explicit ConeBeamGeometryController(ConeBeamGeometryAlgorithm* algorithm);
  ~ConeBeamGeometryController() override;

  void init() override;
  void setData(SharedImageSet* set);
  double volumeSize() const;
  ConeBeamGeometry* geometry() const { return m_geometry; }

  Signal<> geometryChanged;
  Signal<> useMatrices;

  void updateGUI();
  void onSetSourceDetDistance(double v);
  void onSetSourcePatDistance(double v);
  void onSetDetSizeX(double v);
  void onSetDetSizeY(double v);
  void onSetDetOffsetX(double v);
  void onSetDetRotation(double v);
  void onSetDetShearX(double v);
  void onSetDetShearY(double v);
  void onSetReconSize(double v);
  void onSetReconOffsetX(double v);
  void onSetReconOffsetY(double v);
  void onSetReconOffsetZ(double v);
  void onSetReconRotX(double v);
  void onSetReconRotY(double v);
  void onSetAngleStart(double v);
  void onSetIsoMatRotCtrX(double v);
  void onSetIsoMatRotCtrY(double v);
  void onSetIsoMatRotCtrZ(double v);
  void onSetAngleRange(double v);
  void onSetAngleTilt(double v);
  void onSetIntensityScaling(double v);
  void onSetUseMatrices(bool flag);
  void onToggleMotion(bool on);
  void onLoadMatrices();
  void onExportGeometry();
  void onSetIsoMatrix(Eigen::Matrix4d const& m);
  void onDataDeleting(Data* data);

private:
  /// Applies an edit to the bound geometry (nothing without one); placement edits also refresh the form and
  /// tell the set's listeners.
  void edit(std::function<void(ConeBeamGeometry&)> const& change, bool placement);
  QDoubleSpinBox* box(char const* name) const;

  SharedImageSet* m_set = nullptr;
  ConeBeamGeometry* m_geometry = nullptr;
  ConeBeamGeometryAlgorithm* m_algorithm;
  TransformationMatrixWidget* m_matrixEditor = nullptr;
  QCheckBox* m_useMatrices;
  QPushButton* m_toggleMotion;
  QComboBox* m_matrixFormat;
  QLabel* m_intensityLabel;
};

}  // namespace Tessarin::CT
