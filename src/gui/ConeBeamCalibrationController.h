#pragma once
// Controller of the bead-phantom calibration: three tabs (point extraction, phantom, calibration), the output
// folder and Run / Save Calibration. Widgets write the algorithm at once; the algorithm reaches the widgets
// silently at init and after a phantom change. Bead points are kept in a working copy (`points`) that is
// handed to the algorithm before every operation that must see the user's edits (save, join, run) and
// refreshed from it after every algorithm operation. The shown frame's points are drawn as magenta circles
// with their 1-based track label in the host's first 2-D view; "Show all points" adds one dot per point in
// its track's colour. A run shows the cameras and beads in a GlGeometryView and plots the deviation of the
// trajectory from its fitted circle. Phantom configurations are kept in the application settings (group
// "phantomConfig"); four standard ones are written when missing.
// Earlier "points.txt" and "phantom.txt" are read from the input file's folder (else from a chosen output
// folder, never from the working directory); the output folder defaults to the input file's folder (without
// one, Run asks for a folder), and "Run" writes points, phantom and results only after a successful
// calibration, then names the folder in the status bar. Extraction, Calibrate and Run go through the window's
// progress dialog.
// Tests: tests/gui/CalibrationControllerTest.cpp.
#include <Eigen/Core>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Signal.h"
#include "Lib/Plugin/AlgorithmController.h"
#include "Widgets/IntegerSpinBox.h"  // the form's count boxes, used as QSpinBox by callers
#include "calibration/geometric/PointInfo.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QToolButton;

namespace Tessarin {
class DisplayWidgetMulti;
class GlObject;
class ImageView2D;
class Interaction3D;
class InteractiveObject;
class InteractiveView;
class PlotView;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamCalibration;
class GlGeometryView;
class PointEditorDialog;

/// The form's widgets, by the object names other code looks them up by.
struct Ui_ConeBeamCalibrationController {
  QTabWidget* tab;
  QWidget *tabPointExtraction, *tabPhantom, *tabCalibration;
  QDoubleSpinBox *doubleSpinBoxMinDiameter, *doubleSpinBoxMaxDiameter;
  QCheckBox* checkBoxAdvancedSettings;
  QWidget* widgetAdvancedSettings;
  QDoubleSpinBox *spinBoxPointContrast, *doubleSpinBoxGradientThreshold, *doubleSpinBoxIsoThreshold,
      *doubleSpinBoxRadiusThreshold;
  IntegerSpinBox *spinBoxMinTrackLength, *spinBoxMatchingThreshold, *spinBoxPointTolerance;
  QCheckBox *checkBoxCheckConvexity, *checkBoxMirrorElpsPoints;
  QWidget* widgetEllipseSettings;
  QCheckBox* checkBoxDelPoints;
  QDoubleSpinBox* doubleSpinBoxDelPointsMaxDist;
  QCheckBox* checkBoxDuplPoints;
  QDoubleSpinBox* doubleSpinBoxDuplPointsMaxDist;
  QCheckBox *checkBoxJoinTracks, *checkBoxContrastEnhancement;
  QPushButton *pushButtonExtractCurrent, *pushButtonExtractAll, *pushButtonTrackPoints, *pushButtonJoinTracks,
      *pushButtonShowAllPoints, *pushButtonShowPointEditor, *pushButtonClearPoints, *pushButtonLoadPoints,
      *pushButtonSavePoints;
  QComboBox* comboBoxPhantomConfiguration;
  QPushButton *pushButtonSavePhantom, *pushButtonDeletePhantom;
  IntegerSpinBox* spinBoxPhantomSpheres;
  QDoubleSpinBox *doubleSpinBoxPhantomDeltaHeight, *doubleSpinBoxPhantomDeltaAngle, *doubleSpinBoxPhantomDiameter;
  QCheckBox *checkBoxPhantomDoubleHelix, *checkBoxPhantomCircular, *checkBoxCustomPhantom;
  QPushButton* pushButtonLoadPhantom;
  QGroupBox* groupBoxOptimizeDeviceParameters;
  /// The fourteen device-parameter boxes in the order of the run's selection bits.
  QCheckBox* deviceParameters[14];
  QCheckBox *checkBoxAlignMatricesToDevPars, *checkBoxOptimizePoints, *checkBoxFixedSourcePatientDistance;
  QDoubleSpinBox *doubleSpinBoxFixedSourcePatientDistance, *doubleSpinBoxPixelSize;
  QPushButton* pushButtonCalibrate;
  QLineEdit* lineEditOutputFolder;
  QToolButton* toolButtonBrowseForOutputFolder;
  QPushButton *pushButtonRun, *pushButtonSaveCalibration;

  void setupUi(QWidget* form);
};

class ConeBeamCalibrationController : public QWidget, public AlgorithmController, public SignalReceiver {
public:
  static constexpr char const* kCategory = "CT.Calibration.Controller";
  using PointLists = std::vector<std::vector<PointInfo>>;

  explicit ConeBeamCalibrationController(ConeBeamCalibration* calibration);
  ~ConeBeamCalibrationController() override;

  void init() override;
  void onSelectedDataChanged(std::vector<Data*> const& data) override;
  void configure(Properties const*) override {}
  void configuration(Properties*) const override {}

  // Point extraction tab.
  void onExtractPointsCurrent();
  void onExtractPointsAll();
  void onTrackPoints();
  void onJoinTracks();
  void onClearPoints();
  void onLoadPoints();
  void onSavePoints();
  void onShowAllPoints(bool show);
  void onShowPointEditor(bool show);
  void deletePoint(int frame, int idx);
  void showFrame(int frame);
  void showPoints(int frame);
  void selectionChanged();
  // Calibration tab and bottom row.
  void onCalibrate();
  void onRunAll();
  void onSaveCalibration();
  void onBrowseForOutputFolder();
  bool runCalibration();
  /// The same; `saveResults` writes the results that join the run's files into the folder it is given, so that
  /// all of them replace the earlier ones together (false: the run fails and the output folder stays as it was).
  bool runCalibration(std::function<bool(std::string const& folder)> const& saveResults);
  void analyzeTrajectory();
  // Phantom tab and settings.
  void onLoadPhantom();
  void onLoadPhantomConfiguration(QString const& config);
  void onSavePhantomConfiguration();
  void onDeletePhantomConfiguration();
  void readSettings();
  void writeSettings();
  void loadStandardPhantoms();
  // Widget <-> algorithm.
  void updatePointExtractionParameters();
  void updateCalibrationParameters();
  void updatePhantomParameters();
  void setPointExtractionParameters();
  void setCalibrationParameters();
  void setPhantomParameters();
  void showGeometry();
  void showImages();

  /// Colour of track t of n in the all-points overlay (HSV saturation and value 0.9).
  static Eigen::Vector3d trackColor(int track, int tracks);
  /// The fourteen device-parameter flags, in bit order.
  std::vector<bool> deviceParameterSelection() const;

  // Modal prompts, replaceable so that scripted runs and tests answer them.
  /// Asks for a 1-based track number; nullopt when cancelled.
  std::function<std::optional<int>(QString const& label)> askTrack;
  /// Shows a message box: kind 0 information, 1 warning.
  std::function<void(int kind, QString const& title, QString const& text)> showMessage;

  Ui_ConeBeamCalibrationController const& ui() const { return *m_ui; }
  PointLists const& points() const { return m_points; }
  std::string const& dataPath() const { return m_dataPath; }
  std::string const& outputFolder() const { return m_outputFolder; }
  GlGeometryView* glGeometryView() const { return m_glGeometryView; }
  InteractiveView* geometryView() const { return m_geometryView.get(); }
  Interaction3D* interaction3D() const { return m_interaction3D; }
  PlotView* positionPlot() const { return m_positionPlot.get(); }
  PlotView* anglePlot() const { return m_anglePlot.get(); }
  PointEditorDialog* pointEditor() const { return m_pointEditor; }
  std::vector<std::unique_ptr<InteractiveObject>> const& frameMarkers() const { return m_frameMarkers; }
  std::vector<std::unique_ptr<InteractiveObject>> const& allPointMarkers() const { return m_allPointMarkers; }
  std::vector<std::unique_ptr<GlObject>> const& resultObjects() const { return m_resultObjects; }

private:
  /// Runs a long stage (extraction, calibration, the whole run) behind the window's progress dialog; the
  /// stage says whether it succeeded. True when it ran and succeeded.
  bool runInDialog(std::string const& title, std::function<bool()> const& stage);
  /// Results go beside the input; without an input folder the user picks one (asked once). False when none.
  bool ensureOutputFolder();
  /// The whole run: extraction and tracking when no points exist, then the calibration with its results.
  bool runAll();
  /// "points.txt" (when no frame has points) and "phantom.txt" (unless the phantom is a file's) from the data path.
  void readEarlierResults();
  void copyBack();
  void clearAllPointMarkers();
  void clearFrameMarkers();
  void clearResultObjects();
  void updateDisplay();
  /// Centred world position of pixel (x, y) of frame `frame`'s image.
  Eigen::Vector3d viewPosition(int frame, double x, double y) const;
  /// Phantom widgets from the calibration (Custom, Spheres per helix, steps, diameter, double helix).
  void refreshPhantomWidgets();
  int largestTrack() const;

  ConeBeamCalibration* m_calibration;
  SharedImageSet* m_projections = nullptr;
  std::unique_ptr<Ui_ConeBeamCalibrationController> m_ui;
  PointLists m_points;
  std::string m_dataPath;  ///< empty: no folder of earlier results is known
  std::string m_outputFolder;  ///< empty: the input has no folder and none was chosen yet
  bool m_showAllPoints = false;
  bool m_allPointsShown = false;
  // The display re-parents the views it shows; if the host deletes it first, these guards turn null and the
  // controller neither touches nor deletes what Qt already deleted.
  QPointer<DisplayWidgetMulti> m_display;
  QPointer<ImageView2D> m_view2D;
  QPointer<QWidget> m_geometryViewAlive, m_positionPlotAlive, m_anglePlotAlive;
  std::unique_ptr<InteractiveView> m_geometryView;
  GlGeometryView* m_glGeometryView = nullptr;
  Interaction3D* m_interaction3D = nullptr;
  std::vector<std::unique_ptr<GlObject>> m_resultObjects;
  std::vector<std::unique_ptr<InteractiveObject>> m_frameMarkers;
  std::vector<std::unique_ptr<InteractiveObject>> m_allPointMarkers;
  PointEditorDialog* m_pointEditor = nullptr;
  std::unique_ptr<PlotView> m_positionPlot, m_anglePlot;
};

}  // namespace Tessarin::CT
