/*
 * Ties the calibration form to a ConeBeamCalibration and to the host's display, from construction
 * to teardown. The constructor wires the signals and settles the folders, while init creates the
 * 3-D view and the plots, fills the widgets and picks up earlier results; until then the view
 * pointers are null, which the display methods check for. A user's edit rewrites its whole
 * parameter group in the algorithm, and values coming back are set without signals so that the two
 * directions do not feed each other. The display may delete the views before this object does, so
 * teardown asks guard pointers who still owns what.
 */
#include "gui/ConeBeamCalibrationController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "GL/GlObject.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/Interaction3D.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/Manipulators.h"
#include "Widgets/PlotView.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "calibration/geometric/ConeBeamCalibration.h"
#include "gui/GlGeometryView.h"
#include "gui/PointEditorDialog.h"

namespace Tessarin::CT {

namespace {

// Text crosses between Qt and the standard strings as UTF-8 in both directions, so folder names
// with non-ASCII letters survive the round trip.
std::string toStd(QString const& s) { return s.toUtf8().toStdString(); }
QString toQt(std::string const& s) { return QString::fromUtf8(s.c_str()); }

/// Folder of a data file named by a property; empty when the set names none.
std::string inputFolder(SharedImageSet* set) {
  // The "filename" property is consulted only when "absoluteFilename" is not present. For
  // "/data/scan/a.nrrd" the result is "/data/scan".
  if (!set || !set->properties()) return {};
  std::string file;
  if (!set->properties()->param("absoluteFilename", file) && !set->properties()->param("filename", file)) return {};
  if (file.empty()) return {};
  std::string folder = toStd(QFileInfo(toQt(file)).absolutePath());
  return folder.empty() ? std::string(".") : folder;
}

// Each object is taken out of the view before its marker is destroyed, so the view is not left
// drawing a freed object. When the view itself is already gone, only the markers are freed.
void deleteFrom(QPointer<ImageView2D> const& view, std::vector<std::unique_ptr<InteractiveObject>>& markers) {
  for (auto& m : markers)
    if (view) view->removeObject(m->object());
  markers.clear();
}

}  // namespace

// A null calibration is accepted: both folders then stay empty and no selection signal is
// connected.
ConeBeamCalibrationController::ConeBeamCalibrationController(ConeBeamCalibration* calibration)
    : QWidget(nullptr),
      AlgorithmController(calibration),
      m_calibration(calibration),
      m_ui(std::make_unique<Ui_ConeBeamCalibrationController>()) {
  // Has to come first, since it creates the widgets that all the connections below dereference.
  m_ui->setupUi(this);
  Ui_ConeBeamCalibrationController& u = *m_ui;
  // One handler serves the whole extraction tab. It writes every extraction value and not just the
  // changed one, so a new widget needs a connection here and a row in pointExtractionRows.
  auto onPointChange = [this] { updatePointExtractionParameters(); };
  for (QDoubleSpinBox* b : {u.doubleSpinBoxRadiusThreshold, u.doubleSpinBoxMinDiameter, u.doubleSpinBoxMaxDiameter,
                            u.doubleSpinBoxGradientThreshold, u.doubleSpinBoxIsoThreshold, u.spinBoxPointContrast,
                            u.doubleSpinBoxDelPointsMaxDist, u.doubleSpinBoxDuplPointsMaxDist})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, onPointChange);
  for (IntegerSpinBox* b : {u.spinBoxMinTrackLength, u.spinBoxMatchingThreshold, u.spinBoxPointTolerance})
    connect(b, qOverload<int>(&QSpinBox::valueChanged), this, onPointChange);
  // Unlike clicked, toggled also fires when code changes the box, so a programmatic setChecked
  // reaches the algorithm too, unless it is done with signals blocked.
  for (QCheckBox* b : {u.checkBoxCheckConvexity, u.checkBoxMirrorElpsPoints, u.checkBoxDelPoints, u.checkBoxDuplPoints,
                       u.checkBoxJoinTracks})
    connect(b, &QCheckBox::toggled, this, onPointChange);
  connect(u.checkBoxContrastEnhancement, &QCheckBox::clicked, this, onPointChange);
  connect(u.pushButtonExtractCurrent, &QPushButton::clicked, this, [this] { onExtractPointsCurrent(); });
  connect(u.pushButtonExtractAll, &QPushButton::clicked, this, [this] {
    // The stage reports failure only when the user cancelled. A calibration without a progress
    // object counts as not cancelled.
    runInDialog("Point extraction", [this] {
      onExtractPointsAll();
      return !(m_calibration->progress() && m_calibration->progress()->isCancelled());
    });
  });
  connect(u.pushButtonTrackPoints, &QPushButton::clicked, this, [this] { onTrackPoints(); });
  connect(u.pushButtonJoinTracks, &QPushButton::clicked, this, [this] { onJoinTracks(); });
  connect(u.pushButtonClearPoints, &QPushButton::clicked, this, [this] { onClearPoints(); });
  connect(u.pushButtonLoadPoints, &QPushButton::clicked, this, [this] { onLoadPoints(); });
  connect(u.pushButtonSavePoints, &QPushButton::clicked, this, [this] { onSavePoints(); });
  connect(u.pushButtonShowAllPoints, &QPushButton::toggled, this, [this](bool on) { onShowAllPoints(on); });
  connect(u.pushButtonShowPointEditor, &QPushButton::toggled, this, [this](bool on) { onShowPointEditor(on); });
  // The configuration is looked up by its displayed text. When the box loses its selection the
  // index is -1, and itemText then yields an empty string.
  connect(u.comboBoxPhantomConfiguration, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this](int index) { onLoadPhantomConfiguration(m_ui->comboBoxPhantomConfiguration->itemText(index)); });
  connect(u.pushButtonSavePhantom, &QPushButton::clicked, this, [this] { onSavePhantomConfiguration(); });
  connect(u.pushButtonDeletePhantom, &QPushButton::clicked, this, [this] { onDeletePhantomConfiguration(); });
  connect(u.pushButtonLoadPhantom, &QPushButton::clicked, this, [this] { onLoadPhantom(); });
  // A file phantom is loaded with Custom on; the button is useless without it.
  connect(u.checkBoxCustomPhantom, &QCheckBox::toggled, u.pushButtonLoadPhantom, &QWidget::setEnabled);
  connect(u.spinBoxPhantomSpheres, qOverload<int>(&QSpinBox::valueChanged), this, [this] { updatePhantomParameters(); });
  for (QDoubleSpinBox* b : {u.doubleSpinBoxPhantomDeltaHeight, u.doubleSpinBoxPhantomDeltaAngle,
                            u.doubleSpinBoxPhantomDiameter})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { updatePhantomParameters(); });
  // Uses clicked, which only a user action emits. Code can therefore tick Custom after reading a
  // phantom file without running updatePhantomParameters.
  for (QCheckBox* b : {u.checkBoxCustomPhantom, u.checkBoxPhantomDoubleHelix, u.checkBoxPhantomCircular})
    connect(b, &QCheckBox::clicked, this, [this] { updatePhantomParameters(); });
  for (QCheckBox* b : {u.checkBoxAlignMatricesToDevPars, u.checkBoxOptimizePoints, u.checkBoxFixedSourcePatientDistance})
    connect(b, &QCheckBox::clicked, this, [this] { updateCalibrationParameters(); });
  for (QDoubleSpinBox* b : {u.doubleSpinBoxFixedSourcePatientDistance, u.doubleSpinBoxPixelSize})
    connect(b, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] { updateCalibrationParameters(); });
  connect(u.pushButtonCalibrate, &QPushButton::clicked, this, [this] { onCalibrate(); });
  connect(u.pushButtonRun, &QPushButton::clicked, this, [this] { onRunAll(); });
  connect(u.pushButtonSaveCalibration, &QPushButton::clicked, this, [this] { onSaveCalibration(); });
  connect(u.toolButtonBrowseForOutputFolder, &QToolButton::clicked, this, [this] { onBrowseForOutputFolder(); });

  // The default prompt, which scripted callers may replace. The dialog lives on the stack and owns
  // its child widgets, so they all go when the function returns.
  askTrack = [this](QString const& label) -> std::optional<int> {
    // A track number is a count like any other: "1.4" is refused with the reason, never read as 14.
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Join tracks"));
    auto* form = new QFormLayout(&dialog);
    auto* track = new IntegerSpinBox(&dialog);
    track->setObjectName("track");
    // Tracks are shown 1-based; 0 would reach the join as track id -1.
    track->setRange(1, 100000);
    track->setValue(1);
    form->addRow(label, track);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    // Typing at once replaces the preset 1.
    track->selectAll();
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return track->value();
  };
  // Any kind other than 0 is shown as a warning.
  showMessage = [this](int kind, QString const& title, QString const& text) {
    if (kind == 0)
      QMessageBox::information(this, title, text, QMessageBox::Ok);
    else
      QMessageBox::warning(this, title, text, QMessageBox::Ok);
  };

  // Deleted by Qt as a child of this widget, which is why a raw pointer is enough. Deletions
  // requested in the editor come back through deletePoint, so the working copy is changed in one
  // place.
  m_pointEditor = new PointEditorDialog(this);
  m_pointEditor->deletePointRequested = [this](int frame, int idx) { deletePoint(frame, idx); };

  m_projections = m_calibration ? m_calibration->input() : nullptr;
  // Lets the display follow the frame selected in the input. The destructor calls disconnectAll to
  // end this.
  if (m_projections) m_projections->signalSelectionChanged.connect(this, [this] { selectionChanged(); });

  // Earlier results are read beside the data, else from a chosen output folder; never from the working
  // directory (no data path when neither is known).
  std::string const chosen = m_calibration ? m_calibration->outputFolder() : std::string();
  std::string const folder = inputFolder(m_projections);
  m_dataPath = folder.empty() ? chosen : folder;
  // The precedence is the reverse of the data path's. With input in /data/a and a chosen folder
  // /out, earlier results are read from /data/a and new ones go to /out; with only one of the two
  // known, both paths use it.
  m_outputFolder = !chosen.empty() ? chosen : folder;
  if (m_calibration) m_calibration->setOutputFolder(m_outputFolder);
  // Silent, because the text already equals the folder just handed to the algorithm.
  QtHelpers::setSilent(u.lineEditOutputFolder, toQt(m_outputFolder));
  readSettings();
}

// The settings are written while the widgets still exist, and the signals are cut before anything
// is torn down, so no selection change can reach half-destroyed markers.
ConeBeamCalibrationController::~ConeBeamCalibrationController() {
  writeSettings();
  disconnectAll();
  deleteFrom(m_view2D, m_frameMarkers);
  deleteFrom(m_view2D, m_allPointMarkers);
  // clearResultObjects is called only while the geometry view exists. Otherwise the clear below
  // frees the objects without involving the view.
  if (m_geometryViewAlive) clearResultObjects();
  m_resultObjects.clear();
  // Decides per view who deletes it. A null guard means Qt has already destroyed the widget, and
  // letting the unique_ptr delete it again would be a double free, so the pointer is merely
  // released.
  auto drop = [this](auto& view, QPointer<QWidget> const& alive) {
    if (!alive) {
      (void)view.release();  // deleted with the display
      return;
    }
    // The display forgets the view before the view is destroyed.
    if (m_display) m_display->removeView(view.get());
    view.reset();
  };
  drop(m_geometryView, m_geometryViewAlive);
  drop(m_positionPlot, m_positionPlotAlive);
  drop(m_anglePlot, m_anglePlotAlive);
}

// Without a main window there is no display, and the views are still created but stay parentless
// and hidden.
void ConeBeamCalibrationController::init() {
  Ui_ConeBeamCalibrationController& u = *m_ui;
  MainWindowBase* main = MainWindowBase::current();
  m_display = main ? main->display() : nullptr;
  m_view2D = m_display ? m_display->view2D(0) : nullptr;

  auto view = std::make_unique<GlGeometryView>();
  // The raw pointer is taken before ownership moves into the InteractiveView; after the move the
  // unique_ptr is empty. The interaction below is handled the same way. Neither pointer may
  // outlive m_geometryView.
  m_glGeometryView = view.get();
  m_geometryView = std::make_unique<InteractiveView>(std::move(view));
  auto interaction = std::make_unique<Interaction3D>(*m_geometryView);
  interaction->setSensitivity(0.4, 0.1, 1.0);
  m_interaction3D = interaction.get();
  m_geometryView->setInteractions({});
  m_geometryView->addInteraction(std::move(interaction), -1);
  m_geometryView->setDrawBorder(false);
  m_geometryView->setBackgroundColor(Eigen::Vector3d(0, 0, 0));
  m_positionPlot = std::make_unique<PlotView>(nullptr, nullptr, false);
  m_anglePlot = std::make_unique<PlotView>(nullptr, nullptr, false);
  // A QPointer becomes null when its widget is destroyed, which a unique_ptr cannot notice. The
  // guards must be set before the display receives the views, and the destructor reads them.
  m_geometryViewAlive = m_geometryView.get();
  m_positionPlotAlive = m_positionPlot.get();
  m_anglePlotAlive = m_anglePlot.get();
  for (QWidget* w : {static_cast<QWidget*>(m_geometryView.get()), static_cast<QWidget*>(m_positionPlot.get()),
                     static_cast<QWidget*>(m_anglePlot.get())}) {
    if (m_display) m_display->addView(w);
    // Shown by a run; adding to the display shows a view.
    w->hide();
  }

  u.widgetAdvancedSettings->hide();

  // From here the algorithm's current values fill the form, so opening the controller does not
  // overwrite them with the form's defaults.
  refreshPhantomWidgets();
  setCalibrationParameters();
  setPointExtractionParameters();
  // The ellipse settings follow the user's "Mirror Ellipse Points", which init leaves as it is.
  u.widgetEllipseSettings->setVisible(u.checkBoxMirrorElpsPoints->isChecked());

  if (!m_calibration) return;
  // Fetches the working copy first, because readEarlierResults loads a points file only when this
  // copy holds no points.
  m_calibration->imagePoints(m_points);
  if (!m_dataPath.empty()) readEarlierResults();
  // Comes last so that points just read from a file are included; -1 stands for no frame when
  // there is no input.
  showFrame(m_projections ? m_projections->focus() : -1);
}

// Expects a calibration and a non-empty data path, both checked by init.
void ConeBeamCalibrationController::readEarlierResults() {
  Ui_ConeBeamCalibrationController& u = *m_ui;
  // Also true when there are no frame lists at all, since all_of accepts an empty range.
  bool const empty = std::all_of(m_points.begin(), m_points.end(), [](auto const& f) { return f.empty(); });
  std::string const pointsFile = Filesystem::joinPath(m_dataPath, "points.txt");
  // The checks run from left to right, so the file is not opened when points already exist.
  // Loading fills the algorithm, and the next line copies the result into the working copy.
  if (empty && Filesystem::isFile(pointsFile) && m_calibration->loadImagePoints(pointsFile)) {
    m_calibration->imagePoints(m_points);
    int const frames = m_projections ? m_projections->size() : 0;
    // Points are stored per frame, so the counts must agree: 200 lists against 180 images cannot
    // be assigned and are dropped. Without projections the expected count is 0.
    if (static_cast<int>(m_points.size()) != frames) {
      Log::log(Log::Warning, kCategory,
                "The number of points in the saved results is different from the number of images. Discarding "
                "loaded points.");
      // Both copies are emptied together; otherwise the algorithm would keep the rejected points
      // that the form no longer shows.
      m_points.clear();
      m_calibration->setImagePoints(m_points);
    } else {
      Log::log(Log::Info, kCategory, "Using points from " + pointsFile);
    }
  }
  // A folder without an earlier run has no phantom file yet: nothing to say. A file that is there but cannot be
  // read is reported (by the reader and here).
  std::string const phantomFile = Filesystem::joinPath(m_dataPath, "phantom.txt");
  // A phantom that already came from a file takes precedence over the one in the data folder.
  if (!m_calibration->phantom().fromFile && Filesystem::isFile(phantomFile)) {
    if (m_calibration->setPhantom(phantomFile)) {
      // The toggled signal enables the Load button, while the write-back of the phantom widgets
      // listens to clicked and stays quiet.
      u.checkBoxCustomPhantom->setChecked(true);
      refreshPhantomWidgets();
      Log::log(Log::Info, kCategory, "Using phantom from " + phantomFile);
    } else {
      Log::log(Log::Error, kCategory, "Could not load phantom from " + phantomFile);
    }
  }
}

// Markers belong to the projections, so they are hidden when that set is not among the selected
// data. Only their visibility changes, so they reappear without being rebuilt.
void ConeBeamCalibrationController::onSelectedDataChanged(std::vector<Data*> const& data) {
  bool const shown = m_projections && std::find(data.begin(), data.end(), m_projections) != data.end();
  for (auto& m : m_frameMarkers) m->object()->setVisible(shown);
  for (auto& m : m_allPointMarkers) m->object()->setVisible(shown);
}

// --- parameters -------------------------------------------------------------------------------------------

namespace {
// The point-extraction widgets and the calibration keys they edit, read and written through one table.
std::vector<std::pair<QWidget*, char const*>> pointExtractionRows(Ui_ConeBeamCalibrationController const& u) {
  // Both directions walk this list, so a row added here is read and written alike. The switches
  // for deleting points and for removing duplicates are absent because they are plain members of
  // the calibration, which the two callers handle separately.
  return {{u.doubleSpinBoxRadiusThreshold, "pointExtractionRadThreshold"},
          {u.doubleSpinBoxMinDiameter, "pointExtractionMinDiameter"},
          {u.doubleSpinBoxMaxDiameter, "pointExtractionMaxDiameter"},
          {u.doubleSpinBoxGradientThreshold, "pointExtractionGradientThreshold"},
          {u.doubleSpinBoxIsoThreshold, "pointExtractionIsoThreshold"},
          {u.spinBoxMinTrackLength, "pointExtractionMinTrackLength"},
          {u.spinBoxMatchingThreshold, "pointExtractionMatchingThreshold"},
          {u.spinBoxPointTolerance, "pointExtractionPointTolerance"},
          {u.spinBoxPointContrast, "pointExtractionPointContrast"},
          {u.checkBoxJoinTracks, "pointExtractionJoinTracks"},
          {u.checkBoxCheckConvexity, "pointExtractionCheckConvexity"},
          {u.checkBoxContrastEnhancement, "pointExtractionContrastEnhancement"},
          {u.checkBoxMirrorElpsPoints, "completeTracksWithMirrorPoints"},
          {u.doubleSpinBoxDelPointsMaxDist, "deletedPointsMaxDist"},
          {u.doubleSpinBoxDuplPointsMaxDist, "duplicatePointsMaxDist"}};
}

// Reduces the supported widget kinds to the one number type the parameters use. IntegerSpinBox is
// caught by the QSpinBox case, a check box gives 1 or 0, and any other widget gives 0.
double widgetValue(QWidget* w) {
  if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) return d->value();
  if (auto* i = qobject_cast<QSpinBox*>(w)) return i->value();
  if (auto* c = qobject_cast<QCheckBox*>(w)) return c->isChecked() ? 1 : 0;
  return 0;
}
}  // namespace

void ConeBeamCalibrationController::setPointExtractionParameters() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  // Signals must stay blocked here: a normal set would trigger updatePointExtractionParameters
  // after the first widget and write the not yet filled widgets over the algorithm's values. A key
  // the calibration does not know shows as 0.
  for (auto const& [w, key] : pointExtractionRows(u)) QtHelpers::setSilent(w, m_calibration->parameter(key).value_or(0));
  QtHelpers::setSilent(u.checkBoxDelPoints, m_calibration->m_deletePoints ? 1 : 0);
  QtHelpers::setSilent(u.checkBoxDuplPoints, m_calibration->m_removeDuplicatePoints ? 1 : 0);
  // Silent sets skip the form's own wiring; keep the dependent states in line.
  u.doubleSpinBoxDelPointsMaxDist->setEnabled(u.checkBoxDelPoints->isChecked());
  u.doubleSpinBoxDuplPointsMaxDist->setEnabled(u.checkBoxDuplPoints->isChecked());
}

// The inverse of setPointExtractionParameters; it must cover the same values, or an edit would be
// lost at the next refill.
void ConeBeamCalibrationController::updatePointExtractionParameters() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  for (auto const& [w, key] : pointExtractionRows(u)) m_calibration->setParameter(key, widgetValue(w));
  m_calibration->m_deletePoints = u.checkBoxDelPoints->isChecked();
  m_calibration->m_removeDuplicatePoints = u.checkBoxDuplPoints->isChecked();
}

void ConeBeamCalibrationController::setCalibrationParameters() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  QtHelpers::setSilent(u.checkBoxOptimizePoints, m_calibration->parameter("optimizePoints").value_or(0));
  double const align = m_calibration->parameter("alignMatricesToDeviceParameters").value_or(0);
  QtHelpers::setSilent(u.checkBoxAlignMatricesToDevPars, align);
  // The silent set above does not emit toggled, so the group's enabled state is set by hand.
  u.groupBoxOptimizeDeviceParameters->setEnabled(align != 0);
  // One parameter carries both the switch and the distance, with 0 meaning off. A value of 600
  // ticks the box and shows 600; a value of 0 clears the box and leaves the number in the field,
  // so the user can switch it on again without retyping.
  double const spd = m_calibration->parameter("fixedSrcPatDist").value_or(0);
  QtHelpers::setSilent(u.checkBoxFixedSourcePatientDistance, spd != 0 ? 1 : 0);
  if (spd != 0) QtHelpers::setSilent(u.doubleSpinBoxFixedSourcePatientDistance, spd);
  QtHelpers::setSilent(u.doubleSpinBoxPixelSize, m_calibration->parameter("pixelSize").value_or(0));
}

void ConeBeamCalibrationController::updateCalibrationParameters() {
  if (!m_calibration) return;
  Ui_ConeBeamCalibrationController& u = *m_ui;
  m_calibration->setParameter("optimizePoints", u.checkBoxOptimizePoints->isChecked());
  m_calibration->setParameter("alignMatricesToDeviceParameters", u.checkBoxAlignMatricesToDevPars->isChecked());
  // Packs the box and the field back into the single parameter: an unticked box sends 0 whatever
  // the field shows.
  m_calibration->setParameter("fixedSrcPatDist", u.checkBoxFixedSourcePatientDistance->isChecked()
                                                     ? u.doubleSpinBoxFixedSourcePatientDistance->value()
                                                     : 0.0);
  m_calibration->setParameter("pixelSize", u.doubleSpinBoxPixelSize->value());
}

// Bit i belongs to deviceParameters[i], so reordering that array changes which parameter a bit
// selects. The length is fixed at 14 to match it.
std::vector<bool> ConeBeamCalibrationController::deviceParameterSelection() const {
  std::vector<bool> bits(14);
  for (int i = 0; i < 14; ++i) bits[static_cast<std::size_t>(i)] = m_ui->deviceParameters[i]->isChecked();
  return bits;
}

// The 2-D view and the geometry view take turns; showImages is the counterpart. Either view may be
// missing, in which case its step is skipped.
void ConeBeamCalibrationController::showGeometry() {
  if (m_view2D) m_view2D->hide();
  if (m_geometryView) m_geometryView->show();
  updateDisplay();
}

void ConeBeamCalibrationController::showImages() {
  if (m_geometryView) m_geometryView->hide();
  // The display's own switch as well: a 2-D view shown alone would be hidden again by its next relayout.
  if (m_display && m_view2D && !m_view2D->isVisibleTo(m_display)) m_display->show2DViews(true);
  if (m_view2D) m_view2D->show();
  if (m_view2D && m_projections) {
    // The frames the beads belong to, on top: what the view browses is the projections' frame.
    std::vector<SharedImageSet*> shown = m_view2D->visibleData();
    // The last entry is the one on top. If the projections are already there, the view's data is
    // left untouched.
    if (shown.empty() || shown.back() != m_projections) {
      // Removing the set before appending it avoids a duplicate entry: with projections P, the
      // list A, P, B becomes A, B, P.
      std::erase(shown, m_projections);
      shown.push_back(m_projections);
      m_view2D->setVisibleData(shown);
    }
  }
  updateDisplay();
}

// The display pointer is null without a main window or once the host has deleted it, and the call
// then does nothing.
void ConeBeamCalibrationController::updateDisplay() {
  if (m_display) m_display->update();
}

}  // namespace Tessarin::CT
