#pragma once
// Controller of the cone-beam simulation: device and motion presets, frame size, pixel type, air intensity
// and noise, the motion parameters with an offset marker the user places in the views, the legacy geometry
// editor on the simulation's own geometry (owned here, shown by the main window) and a trajectory drawing
// in the first 3-D view. Compute hands the projections to the data model; a failed compute is logged and
// shown in the status bar. The form is built in code with the object names other code finds widgets by.
// Widgets are refreshed silently (updateGUI never writes back).
// Tests: tests/gui/SimulationControllersTest.cpp.
#include <QPointer>
#include <QWidget>

#include <memory>

#include "Core/Signal.h"
#include "Lib/Plugin/AlgorithmController.h"
#include "Widgets/IntegerSpinBox.h"  // the panel's count boxes, used as QSpinBox by callers
#include "Widgets/Manipulators.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;

namespace Tessarin {
class Data;
class GlPoint;
class MainWindowBase;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamGeometryController;
class ConeBeamGeometryVisualisation;
class ConeBeamSimulation;

class ConeBeamSimulationController : public QWidget,
                                     public AlgorithmController,
                                     public ManipulatorListener,
                                     public SignalReceiver {
public:
  explicit ConeBeamSimulationController(ConeBeamSimulation* simulation);
  ~ConeBeamSimulationController() override;

  void init() override;
  void onManipulatorEvent(Manipulator* manipulator, void* event) override;

  void updateGUI();
  void onBasicParsChanged();
  void onMotionParsChanged();
  void onMotionChanged();
  void onGeometryModeChanged();
  void onChooseOffset();
  void onCompute();
  void onDataDeleting(Data* data);

  /// Combo index of a pixel type (0 for types outside the table), and the pixel type of an index (0 outside).
  static int dataTypeIndex(unsigned pixelType);
  static unsigned dataTypeOfIndex(int index);

  ConeBeamGeometryController* geometryEditor() const { return m_editor.get(); }
  ConeBeamGeometryVisualisation* visualisation() const { return m_visualisation.get(); }
  Interactive<GlPoint, Manipulator>* offsetMarker() const { return m_marker.get(); }

private:
  void onEditorGeometryChanged();
  void onEditorUseMatrices();
  void onShowGeometry(bool checked);
  /// Creates the marker at `position` in view group 0, or moves the existing one there.
  void showMarkerAt(Eigen::Vector3d const& position);
  void removeMarker();
  bool usesStoredMatrices() const;
  void redraw();

  ConeBeamSimulation* m_simulation;
  QPointer<MainWindowBase> m_main;
  // The given projection set the simulation renders into (reference mode); forgotten when deleted.
  SharedImageSet* m_outputSet = nullptr;
  std::unique_ptr<Interactive<GlPoint, Manipulator>> m_marker;
  std::unique_ptr<ConeBeamGeometryController> m_editor;
  std::unique_ptr<ConeBeamGeometryVisualisation> m_visualisation;

  QWidget* m_inner;
  QLabel *m_labelGeom, *m_labelMotion;
  QComboBox *m_simGeom, *m_simMotion, *m_projection, *m_dataType;
  IntegerSpinBox *m_width, *m_height, *m_frames;
  QDoubleSpinBox* m_i0;
  QCheckBox *m_poissonNoise, *m_showGeometry, *m_continuousOutput, *m_motionParams;
  QGroupBox* m_motionGroup;
  IntegerSpinBox *m_posStart, *m_posTurn, *m_posEnd, *m_par;
  QDoubleSpinBox *m_ampStart, *m_ampTurn, *m_ampEnd, *m_ofsX, *m_ofsY, *m_ofsZ;
  QCheckBox* m_plot;
  QPushButton *m_offsetButton, *m_computeButton;
};

}  // namespace Tessarin::CT
