// The calibration controller's form, built in code with the object names, ranges and defaults of its
// designer form.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/ConeBeamCalibrationController.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/NumberSpinBox.h"

namespace Tessarin::CT {

namespace {
// Builds the calibration panel in code. The helpers above setupUi each create one kind of widget,
// give it an object name and set its starting state. setupUi then arranges them in three tabs,
// with an output row and a button row below, and keeps the pointers in the form's members, through
// which the controller reads and sets them. Signals are connected last, after the starting states
// are set, so nothing in setupUi triggers them and each state a connection governs has to be set
// by hand to match. Parent widgets and layouts own what is created here.
QString tr(char const* text) { return QCoreApplication::translate("ConeBeamCalibrationController", text); }

// Makes a fractional field and returns it as the plain Qt base type, so callers depend on the
// QDoubleSpinBox interface alone. The decimals argument does not fix the digits after the point;
// it feeds the count of significant digits.
QDoubleSpinBox* doubleBox(QWidget* parent, char const* name, double lo, double hi, double value, double step = 1,
                          int decimals = 2) {
  // Exponents and every digit typed arrive; the box shows a few more digits than the step needs.
  auto* b = new NumberSpinBox(parent);
  b->setObjectName(name);
  // The default of 2 decimals gives 6 significant digits, and the 6 passed for the deleted-point
  // distance gives 10.
  b->setSignificantDigits(decimals + 4);
  // The range has to come before the value, because a spin box clamps to the limits in force.
  // Against Qt's initial maximum of 99.99 the default source-patient distance of 852 would be cut.
  b->setRange(lo, hi);
  b->setSingleStep(step);
  b->setValue(value);
  return b;
}
// Whole-number counterpart of doubleBox; the range again goes in before the value, so the default
// is measured against its own limits.
IntegerSpinBox* intBox(QWidget* parent, char const* name, int lo, int hi, int value) {
  // Any notation of a whole number arrives ("1e3"); "1.4" is refused with the reason, not read as 14.
  auto* b = new IntegerSpinBox(parent);
  b->setObjectName(name);
  b->setRange(lo, hi);
  b->setValue(value);
  return b;
}
// Makes a named check box with translated text. The starting state is set before setupUi connects
// anything, so a box that starts checked sends no toggled signal to another widget of the form.
QCheckBox* check(QWidget* parent, char const* name, char const* text, bool checked = false) {
  auto* b = new QCheckBox(tr(text), parent);
  b->setObjectName(name);
  b->setChecked(checked);
  return b;
}
// With checkable set, the button stays down after a click and its state can be read or changed
// later, as the point handlers do with "Show all points".
QPushButton* button(QWidget* parent, char const* name, char const* text, bool checkable = false) {
  auto* b = new QPushButton(tr(text), parent);
  b->setObjectName(name);
  b->setCheckable(checkable);
  return b;
}
/// One labelled row: label, field, optional unit.
void row(QGridLayout* grid, int r, QWidget* parent, char const* label, QWidget* field, char const* unit = nullptr) {
  // Column 0 stays empty when no label is given. The label gets no object name, so a label that
  // must be found by name has to be built by hand, as for the pixel size.
  if (label) grid->addWidget(new QLabel(tr(label), parent), r, 0);
  grid->addWidget(field, r, 1);
  // A field without a unit leaves column 2 empty, so the fields of one grid still line up.
  if (unit) grid->addWidget(new QLabel(tr(unit), parent), r, 2);
}
// Returns a layout without a parent. The caller must pass it to addLayout, which takes ownership;
// the widgets already belong to their tab or to the form.
QHBoxLayout* buttonRow(std::initializer_list<QWidget*> widgets) {
  auto* h = new QHBoxLayout;
  for (QWidget* w : widgets) h->addWidget(w);
  return h;
}
}  // namespace

// Expects a form that has no layout yet, since the outer layout is installed on it directly. After
// the call the member pointers are valid for as long as the form's child widgets live.
void Ui_ConeBeamCalibrationController::setupUi(QWidget* form) {
  // A name given by the caller is kept; the default fills in only when there is none.
  if (form->objectName().isEmpty()) form->setObjectName("ConeBeamCalibrationController");
  form->resize(425, 779);
  form->setWindowTitle(tr("Cone-beam Calibration"));
  auto* top = new QVBoxLayout(form);
  tab = new QTabWidget(form);
  tab->setObjectName("tab");
  top->addWidget(tab);

  // --- Point extraction ---
  tabPointExtraction = new QWidget;
  // The page is created without a parent and belongs to no one until addTab takes it over at the
  // end of this section. The other two pages are handled the same way.
  tabPointExtraction->setObjectName("tabPointExtraction");
  QWidget* t = tabPointExtraction;
  auto* pe = new QVBoxLayout(t);
  auto* basic = new QGridLayout;
  doubleSpinBoxMinDiameter = doubleBox(t, "doubleSpinBoxMinDiameter", 1, 100, 3);
  doubleSpinBoxMaxDiameter = doubleBox(t, "doubleSpinBoxMaxDiameter", 1, 100, 15);
  row(basic, 0, t, "Min diameter", doubleSpinBoxMinDiameter, "pixels");
  row(basic, 1, t, "Max diameter", doubleSpinBoxMaxDiameter, "pixels");
  pe->addLayout(basic);
  checkBoxAdvancedSettings = check(t, "checkBoxAdvancedSettings", "Show advanced settings");
  pe->addWidget(checkBoxAdvancedSettings);
  // The advanced fields share one container so that a single setVisible call shows or hides them
  // all.
  widgetAdvancedSettings = new QWidget(t);
  widgetAdvancedSettings->setObjectName("widgetAdvancedSettings");
  QWidget* a = widgetAdvancedSettings;
  auto* adv = new QGridLayout(a);
  // A fractional field despite the spinBox prefix: the default 0.05 and the step 0.01 would be
  // lost in an integer box.
  spinBoxPointContrast = doubleBox(a, "spinBoxPointContrast", 0, 100, 0.05, 0.01);
  doubleSpinBoxGradientThreshold = doubleBox(a, "doubleSpinBoxGradientThreshold", 0, 1, 0.2, 0.1);
  doubleSpinBoxIsoThreshold = doubleBox(a, "doubleSpinBoxIsoThreshold", 0, 1, 0.9, 0.1);
  doubleSpinBoxRadiusThreshold = doubleBox(a, "doubleSpinBoxRadiusThreshold", 0, 99.99, 1.2);
  // The default of 2 equals the fallback that onJoinTracks uses when the calibration has no
  // minimum track length. Keep the two in step.
  spinBoxMinTrackLength = intBox(a, "spinBoxMinTrackLength", 1, 10000, 2);
  spinBoxMatchingThreshold = intBox(a, "spinBoxMatchingThreshold", 1, 100, 20);
  spinBoxPointTolerance = intBox(a, "spinBoxPointTolerance", 1, 99, 4);
  checkBoxCheckConvexity = check(a, "checkBoxCheckConvexity", "Check convexity");
  checkBoxMirrorElpsPoints = check(a, "checkBoxMirrorElpsPoints", "Mirror Ellipse Points");
  row(adv, 0, a, "Point contrast", spinBoxPointContrast);
  row(adv, 1, a, "Gradient threshold", doubleSpinBoxGradientThreshold);
  row(adv, 2, a, "Iso threshold", doubleSpinBoxIsoThreshold);
  row(adv, 3, a, "Radius Threshold", doubleSpinBoxRadiusThreshold);
  row(adv, 4, a, "Min track length", spinBoxMinTrackLength);
  row(adv, 5, a, "Matching threshold", spinBoxMatchingThreshold, "pixels");
  row(adv, 6, a, "Point tolerance", spinBoxPointTolerance, "points");
  // The check boxes carry their own text, so they span all three columns instead of using the
  // label column.
  adv->addWidget(checkBoxCheckConvexity, 7, 0, 1, 3);
  adv->addWidget(checkBoxMirrorElpsPoints, 8, 0, 1, 3);
  pe->addWidget(a);
  // A sibling of the advanced block, not a child of it. Its visibility follows "Mirror Ellipse
  // Points", so hiding the advanced block does not hide these fields by itself.
  widgetEllipseSettings = new QWidget(t);
  widgetEllipseSettings->setObjectName("widgetEllipseSettings");
  QWidget* e = widgetEllipseSettings;
  auto* ell = new QGridLayout(e);
  ell->setObjectName("advancedEllipseSettings");
  checkBoxDelPoints = check(e, "checkBoxDelPoints", "Deleted Point Max Distance");
  // Six decimals are requested because the default is 0.0001; the step stays at 1, so fine values
  // are typed rather than stepped.
  doubleSpinBoxDelPointsMaxDist = doubleBox(e, "doubleSpinBoxDelPointsMaxDist", 0, 99.99, 0.0001, 1, 6);
  // Matches the unchecked box beside it. The connection at the end reacts to changes only and
  // would not disable the field at the start.
  doubleSpinBoxDelPointsMaxDist->setEnabled(false);
  checkBoxDuplPoints = check(e, "checkBoxDuplPoints", "Duplicate Point Max Distance");
  doubleSpinBoxDuplPointsMaxDist = doubleBox(e, "doubleSpinBoxDuplPointsMaxDist", 0, 99.99, 0.5, 1, 1);
  doubleSpinBoxDuplPointsMaxDist->setEnabled(false);
  ell->addWidget(checkBoxDelPoints, 0, 0);
  ell->addWidget(doubleSpinBoxDelPointsMaxDist, 0, 1);
  ell->addWidget(checkBoxDuplPoints, 1, 0);
  ell->addWidget(doubleSpinBoxDuplPointsMaxDist, 1, 1);
  pe->addWidget(e);
  // This is an option with the same caption as the push button below. The button joins two tracks
  // the user names; the box only holds a state.
  checkBoxJoinTracks = check(t, "checkBoxJoinTracks", "Join tracks");
  checkBoxContrastEnhancement = check(t, "checkBoxContrastEnhancement", "Perform contrast enhancement");
  pe->addWidget(checkBoxJoinTracks);
  pe->addWidget(checkBoxContrastEnhancement);
  pushButtonExtractCurrent = button(t, "pushButtonExtractCurrent", "Extract current");
  pushButtonExtractAll = button(t, "pushButtonExtractAll", "Extract all");
  pushButtonTrackPoints = button(t, "pushButtonTrackPoints", "Track points");
  pushButtonJoinTracks = button(t, "pushButtonJoinTracks", "Join tracks");
  // Both buttons in this row are checkable because they stand for a display that is on or off,
  // unlike the one-shot actions around them.
  pushButtonShowAllPoints = button(t, "pushButtonShowAllPoints", "Show all points", true);
  pushButtonShowPointEditor = button(t, "pushButtonShowPointEditor", "Show point editor", true);
  pushButtonClearPoints = button(t, "pushButtonClearPoints", "Clear points");
  pushButtonLoadPoints = button(t, "pushButtonLoadPoints", "Load points");
  pushButtonSavePoints = button(t, "pushButtonSavePoints", "Save points");
  pe->addLayout(buttonRow({pushButtonExtractCurrent, pushButtonExtractAll}));
  pe->addLayout(buttonRow({pushButtonTrackPoints, pushButtonJoinTracks}));
  pe->addLayout(buttonRow({pushButtonShowAllPoints, pushButtonShowPointEditor}));
  pe->addLayout(buttonRow({pushButtonClearPoints, pushButtonLoadPoints, pushButtonSavePoints}));
  // The stretch takes up spare height, so the controls stay packed at the top of the page.
  pe->addStretch(1);
  tab->addTab(t, tr("Point Extraction"));

  // --- Phantom ---
  tabPhantom = new QWidget;
  tabPhantom->setObjectName("tabPhantom");
  QWidget* p = tabPhantom;
  auto* ph = new QVBoxLayout(p);
  comboBoxPhantomConfiguration = new QComboBox(p);
  comboBoxPhantomConfiguration->setObjectName("comboBoxPhantomConfiguration");
  // Being editable, the box can hold a text that matches no item. Code that reads currentText must
  // therefore expect a name that was never stored.
  comboBoxPhantomConfiguration->setEditable(true);
  // An edited name is a name to save under, not a new item.
  comboBoxPhantomConfiguration->setInsertPolicy(QComboBox::NoInsert);
  ph->addWidget(comboBoxPhantomConfiguration);
  pushButtonSavePhantom = button(p, "pushButtonSavePhantom", "Save");
  pushButtonDeletePhantom = button(p, "pushButtonDeletePhantom", "Delete");
  auto* saveRow = new QHBoxLayout;
  saveRow->addStretch(1);
  saveRow->addWidget(pushButtonSavePhantom);
  saveRow->addWidget(pushButtonDeletePhantom);
  ph->addLayout(saveRow);
  auto* pg = new QGridLayout;
  // The count is per helix. With "Double Helix" checked, 8 here stands for 16 spheres in the
  // calibration, and refreshPhantomWidgets halves that number again for display.
  spinBoxPhantomSpheres = intBox(p, "spinBoxPhantomSpheres", 5, 1000, 8);
  // Height and angle steps accept negative values, so a helix can run in either direction.
  doubleSpinBoxPhantomDeltaHeight = doubleBox(p, "doubleSpinBoxPhantomDeltaHeight", -100, 100, 5, 0.1);
  doubleSpinBoxPhantomDeltaAngle = doubleBox(p, "doubleSpinBoxPhantomDeltaAngle", -360, 360, 45);
  doubleSpinBoxPhantomDiameter = doubleBox(p, "doubleSpinBoxPhantomDiameter", 1, 10000, 100);
  row(pg, 0, p, "Spheres", spinBoxPhantomSpheres);
  row(pg, 1, p, "Delta Height", doubleSpinBoxPhantomDeltaHeight, "mm");
  row(pg, 2, p, "Delta Angle", doubleSpinBoxPhantomDeltaAngle, "deg");
  row(pg, 3, p, "Diameter", doubleSpinBoxPhantomDiameter, "mm");
  ph->addLayout(pg);
  checkBoxPhantomDoubleHelix = check(p, "checkBoxPhantomDoubleHelix", "Double Helix");
  checkBoxPhantomCircular = check(p, "checkBoxPhantomCircular", "Circular phantom");
  checkBoxCustomPhantom = check(p, "checkBoxCustomPhantom", "Custom");
  pushButtonLoadPhantom = button(p, "pushButtonLoadPhantom", "Load ...");
  // Disabled to match the unchecked "Custom" box. Later refreshPhantomWidgets sets it from whether
  // the phantom came from a file.
  pushButtonLoadPhantom->setEnabled(false);
  ph->addWidget(checkBoxPhantomDoubleHelix);
  ph->addWidget(checkBoxPhantomCircular);
  ph->addLayout(buttonRow({checkBoxCustomPhantom, pushButtonLoadPhantom}));
  ph->addStretch(1);
  tab->addTab(p, tr("Phantom"));

  // --- Calibration ---
  tabCalibration = new QWidget;
  tabCalibration->setObjectName("tabCalibration");
  QWidget* c = tabCalibration;
  auto* cl = new QVBoxLayout(c);
  // The group is the parent of all the parameter boxes, so disabling it greys them together while
  // each keeps its check state.
  groupBoxOptimizeDeviceParameters = new QGroupBox(tr("Device parameters"), c);
  groupBoxOptimizeDeviceParameters->setObjectName("groupBoxOptimizeDeviceParameters");
  auto* dg = new QGridLayout(groupBoxOptimizeDeviceParameters);
  // One table row per parameter: object name, caption, starting state and grid cell. The cell is
  // independent of the position in the table.
  struct Box {
    char const* name;
    char const* text;
    bool checked;
    int row, column;
  };
  // Bit order of the run's selection; rows and columns of the group's grid.
  Box const boxes[14] = {{"checkBoxSrcDetDist", "Source-Detector", true, 1, 0},
                         {"checkBoxTilt", "Tilt", false, 3, 0},
                         {"checkBoxAngleRange", "Angle range", true, 4, 0},
                         {"checkBoxDetOffsetX", "Detector Offset X", false, 5, 0},
                         {"checkBoxDetRotation", "Detector Rotation", true, 6, 0},
                         {"checkBoxDetShearX", "Detector Shear X", true, 7, 0},
                         {"checkBoxDetShearY", "Detector Shear Y", true, 7, 1},
                         {"checkBoxSrcPatDist", "Source-Patient", true, 2, 0},
                         {"checkBoxAngleStart", "Angle start", true, 1, 1},
                         {"checkBoxReconOffsetX", "Recon offset X", true, 2, 1},
                         {"checkBoxReconOffsetY", "Recon offset Y", true, 3, 1},
                         {"checkBoxReconOffsetZ", "Recon offset Z", true, 4, 1},
                         {"checkBoxReconRotX", "Recon rotation X", true, 5, 1},
                         {"checkBoxReconRotY", "Recon rotation Y", true, 6, 1}};
  // The index is the parameter's place in the selection, not its place on screen: entry 7,
  // "Source-Patient", sits in grid row 2, above entry 1, "Tilt", in row 3. To move a box, change
  // its row and column; reordering the table would change which bit it stands for. Entries 1 and 3
  // start unchecked, the rest checked. A new entry needs the array size, this bound and
  // deviceParameters enlarged together.
  for (int i = 0; i < 14; ++i) {
    deviceParameters[i] = check(groupBoxOptimizeDeviceParameters, boxes[i].name, boxes[i].text, boxes[i].checked);
    dg->addWidget(deviceParameters[i], boxes[i].row, boxes[i].column);
  }
  cl->addWidget(groupBoxOptimizeDeviceParameters);
  // Starts checked, which agrees with the group above being enabled by default; toggling it then
  // switches the group.
  checkBoxAlignMatricesToDevPars = check(c, "checkBoxAlignMatricesToDevPars", "Align matrices to device parameters", true);
  checkBoxOptimizePoints = check(c, "checkBoxOptimizePoints", "Optimize points", true);
  cl->addWidget(checkBoxAlignMatricesToDevPars);
  cl->addWidget(checkBoxOptimizePoints);
  checkBoxFixedSourcePatientDistance =
      check(c, "checkBoxFixedSourcePatientDistance", "Fix source-patient distance");
  // setupUi does not tie this field to its check box, so its value can be entered before the
  // option is switched on.
  doubleSpinBoxFixedSourcePatientDistance = doubleBox(c, "doubleSpinBoxFixedSourcePatientDistance", 1, 100000, 852);
  cl->addLayout(buttonRow({checkBoxFixedSourcePatientDistance, doubleSpinBoxFixedSourcePatientDistance}));
  // Built by hand instead of through row(), because this label and the unit after it need object
  // names.
  auto* pixelLabel = new QLabel(tr("Pixel size"), c);
  pixelLabel->setObjectName("label_40");
  // The lower limit of 0.001 keeps the pixel size above zero, and three decimals make values that
  // small visible.
  doubleSpinBoxPixelSize = doubleBox(c, "doubleSpinBoxPixelSize", 0.001, 1000, 0.1, 0.05, 3);
  auto* mmLabel = new QLabel(tr("mm"), c);
  mmLabel->setObjectName("label_41");
  cl->addLayout(buttonRow({pixelLabel, doubleSpinBoxPixelSize, mmLabel}));
  pushButtonCalibrate = button(c, "pushButtonCalibrate", "Calibrate");
  cl->addWidget(pushButtonCalibrate);
  cl->addStretch(1);
  tab->addTab(c, tr("Calibration"));
  tab->setCurrentIndex(0);

  // --- Bottom rows ---
  auto* outputRow = new QHBoxLayout;
  // These rows belong to the form, not to a page, so they stay visible whichever tab is open.
  auto* outputLabel = new QLabel(tr("Output folder"), form);
  outputLabel->setObjectName("label_2");
  lineEditOutputFolder = new QLineEdit(form);
  lineEditOutputFolder->setObjectName("lineEditOutputFolder");
  // Read-only blocks typing, not setText, so code can still fill in the folder.
  lineEditOutputFolder->setReadOnly(true);
  // Empty only when the input lies in no folder: Run asks for one then.
  lineEditOutputFolder->setPlaceholderText("beside the input; Run asks when it has no folder");
  toolButtonBrowseForOutputFolder = new QToolButton(form);
  toolButtonBrowseForOutputFolder->setObjectName("toolButtonBrowseForOutputFolder");
  toolButtonBrowseForOutputFolder->setText("...");
  outputRow->addWidget(outputLabel);
  outputRow->addWidget(lineEditOutputFolder);
  outputRow->addWidget(toolButtonBrowseForOutputFolder);
  top->addLayout(outputRow);
  pushButtonRun = button(form, "pushButtonRun", "Run");
  pushButtonSaveCalibration = button(form, "pushButtonSaveCalibration", "Save Calibration");
  top->addLayout(buttonRow({pushButtonRun, pushButtonSaveCalibration}));

  // toggled passes the new state straight to the slot, so checked means enabled or visible in all
  // five connections.
  QObject::connect(checkBoxAlignMatricesToDevPars, &QCheckBox::toggled, groupBoxOptimizeDeviceParameters,
                   &QWidget::setEnabled);
  QObject::connect(checkBoxAdvancedSettings, &QCheckBox::toggled, widgetAdvancedSettings, &QWidget::setVisible);
  // The sending box lies inside the advanced block while the widget it shows lies outside, so the
  // ellipse fields keep their state when the block is collapsed.
  QObject::connect(checkBoxMirrorElpsPoints, &QCheckBox::toggled, widgetEllipseSettings, &QWidget::setVisible);
  QObject::connect(checkBoxDelPoints, &QCheckBox::toggled, doubleSpinBoxDelPointsMaxDist, &QWidget::setEnabled);
  QObject::connect(checkBoxDuplPoints, &QCheckBox::toggled, doubleSpinBoxDuplPointsMaxDist, &QWidget::setEnabled);
}

}  // namespace Tessarin::CT
