/*
 * Builds the panel for editing a cone-beam geometry and carries values both ways between its boxes
 * and that geometry. The constructor creates the widgets, and init() must follow once to connect
 * them and fill in the values. A changed box runs its setter, which goes through edit() to the
 * geometry and then signals listeners; updateGUI() takes the opposite way and has to stay silent,
 * or it would set off the setters. Widgets are found by object name, so the names in the
 * constructor and in the two tables must agree. Set and geometry are borrowed pointers, dropped
 * when the set is about to be removed.
 */
#include "gui/ConeBeamGeometryController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/NumberSpinBox.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/TransformationMatrixWidget.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kGeometryCategory = "CT.ConeBeamGeometry.Controller";

// One labelled number box of a tab, as addRows() lays it out.
struct BoxSpec {
  // Object name of the label, not the text on screen.
  char const* label;
  char const* labelText;
  // Object name of the box and the key box() searches for; init() and updateGUI() must spell it
  // the same way.
  char const* box;
  double min, max;
  char const* suffix;
};

// Values set here reach no setter, because init() connects the boxes later. The starting 0 is
// clamped to the range: with limits 0.01 and 99.99 the box begins at 0.01, so such a caller sets
// its own start value.
QDoubleSpinBox* makeSpinBox(QWidget* parent, BoxSpec const& s) {
  auto* b = new NumberSpinBox(parent);
  b->setObjectName(s.box);
  b->setSignificantDigits(8);
  b->setSingleStep(1);
  b->setRange(s.min, s.max);
  // Decoded as UTF-8 because the degree sign is not ASCII.
  b->setSuffix(QString::fromUtf8(s.suffix));
  b->setValue(0);
  return b;
}

// Puts one spec in each grid row, label in column 0 and box in column 1, counting up from
// firstRow.
void addRows(QWidget* tab, QGridLayout* grid, std::vector<BoxSpec> const& specs, int firstRow = 0) {
  int row = firstRow;
  for (auto const& s : specs) {
    auto* label = new QLabel(QString::fromUtf8(s.labelText), tab);
    label->setObjectName(s.label);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    QDoubleSpinBox* b = makeSpinBox(tab, s);
    label->setBuddy(b);
    grid->addWidget(label, row, 0);
    grid->addWidget(b, row, 1);
    ++row;
  }
}
}  // namespace

// The algorithm may be null. The matrix editor is the one input connected here; the other inputs
// wait for init().
ConeBeamGeometryController::ConeBeamGeometryController(ConeBeamGeometryAlgorithm* algorithm)
    : QWidget(nullptr), AlgorithmController(algorithm), m_algorithm(algorithm) {
  setObjectName("ConeBeamGeometryController");
  setWindowTitle(tr("Geometry"));
  resize(373, 534);
  // Without an algorithm, setData() is what supplies the set and its geometry.
  if (algorithm) {
    m_geometry = &algorithm->geometry();
    m_set = algorithm->set();
  }
  auto* top = new QVBoxLayout(this);
  top->setObjectName("verticalLayout");
  // Tabs within tabs: no margins of their own beyond the tab frames, so the panel fits the controller dock.
  top->setContentsMargins(0, 0, 0, 0);
  auto* grid8 = new QGridLayout;
  grid8->setObjectName("gridLayout_8");
  m_useMatrices = new QCheckBox(tr("Use Matrices"), this);
  m_useMatrices->setObjectName("checkBoxUseMatrices");
  m_toggleMotion = new QPushButton(tr("Toggle Motion"), this);
  m_toggleMotion->setObjectName("pushButtonToggleMotion");
  m_toggleMotion->setCheckable(true);
  auto* formatLabel = new QLabel(tr("Matrix Format: "), this);
  formatLabel->setObjectName("label");
  m_matrixFormat = new QComboBox(this);
  m_matrixFormat->setObjectName("comboBoxMatrixFormat");
  // Load and Export cast the item index to MatrixSerializationFormat, so the order must match that
  // enum: "Iso-matrices" is index 2 and selects value 2.
  m_matrixFormat->addItems({tr("OpenCV projections"), tr("OpenGL projections"), tr("Iso-matrices"), tr("Ini format"),
                            tr("All formats")});
  auto* load = new QPushButton(tr("Load Matrices ..."), this);
  load->setObjectName("pushButtonLoadMatrices");
  auto* exportButton = new QPushButton(tr("Export"), this);
  exportButton->setObjectName("pushButtonExportGeometry");
  grid8->addWidget(m_useMatrices, 0, 3);
  grid8->addWidget(m_toggleMotion, 0, 4);
  grid8->addWidget(formatLabel, 1, 3);
  grid8->addWidget(m_matrixFormat, 1, 4);
  grid8->addWidget(load, 2, 3);
  grid8->addWidget(exportButton, 2, 4);
  top->addLayout(grid8);

  auto* tabs = new QTabWidget(this);
  tabs->setObjectName("tabWidgetGeom");
  top->addWidget(tabs);
  char const* mm = " mm";
  char const* deg = " \u00b0";
  auto* tabGlobal = new QWidget;
  tabGlobal->setObjectName("tab");
  auto* gridGlobal = new QGridLayout(tabGlobal);
  gridGlobal->setObjectName("gridLayout");
  addRows(tabGlobal, gridGlobal,
          {{"label_9", "source-detector:", "doubleSpinBoxGeomSD", 0, 9999.99, mm},
           {"label_10", "source-iso-center:", "doubleSpinBoxGeomSP", 0, 9999.99, mm},
           {"label_11", "angle offset (rotation Z):", "doubleSpinBoxGeomAO", -999.99, 999.99, deg},
           {"label_12", "angle range:", "doubleSpinBoxGeomAR", -999.99, 999.99, deg},
           {"label_13", "tilt angle:", "doubleSpinBoxGeomTA", -999.99, 999.99, deg}});
  // Kept as a member, apart from addRows(), because updateGUI() hides the label together with its
  // box when there is no set.
  m_intensityLabel = new QLabel(tr("intensity scaling:"), tabGlobal);
  m_intensityLabel->setObjectName("labelIntensityScaling");
  m_intensityLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  QDoubleSpinBox* scaling = makeSpinBox(tabGlobal, {"", "", "doubleSpinBoxIntensityScaling", 0.01, 99.99, ""});
  scaling->setSingleStep(0.1);
  // Replaces the 0.01 to which makeSpinBox() was clamped, so the scaling starts out neutral.
  scaling->setValue(1.0);
  m_intensityLabel->setBuddy(scaling);
  // addRows() has filled rows 0 to 4 with its five specs, which makes 5 the next free row.
  gridGlobal->addWidget(m_intensityLabel, 5, 0);
  gridGlobal->addWidget(scaling, 5, 1);
  tabs->addTab(tabGlobal, tr("Global"));

  auto* tabDetector = new QWidget;
  tabDetector->setObjectName("tab_2");
  auto* gridDetector = new QGridLayout(tabDetector);
  gridDetector->setObjectName("gridLayout_3");
  addRows(tabDetector, gridDetector,
          {{"label_14", "size X:", "doubleSpinBoxGeomDSX", 0, 9999.99, mm},
           {"label_15", "size Y:", "doubleSpinBoxGeomDSY", 0, 9999.99, mm},
           {"label_16", "offset X:", "doubleSpinBoxGeomDO", -9999.99, 9999.99, mm},
           {"label_17", "rotation:", "doubleSpinBoxGeomDR", -999.99, 999.99, deg},
           {"label_18", "shear X:", "doubleSpinBoxGeomDSHX", -999.99, 999.99, mm},
           {"label_19", "shear Y:", "doubleSpinBoxGeomDSHY", -999.99, 999.99, mm}});
  tabs->addTab(tabDetector, tr("Detector"));

  auto* tabVolume = new QWidget;
  tabVolume->setObjectName("tab_4");
  auto* boxLayout4 = new QVBoxLayout(tabVolume);
  boxLayout4->setObjectName("boxLayout_4");
  boxLayout4->setContentsMargins(4, 4, 4, 4);
  auto* grid5 = new QGridLayout;
  grid5->setObjectName("gridLayout_5");
  addRows(tabVolume, grid5, {{"label_20", "Volume size:", "doubleSpinBoxGeomVS", 0, 999.99, mm}});
  boxLayout4->addLayout(grid5);
  auto* volTabs = new QTabWidget(tabVolume);
  volTabs->setObjectName("tabWidgetVol");
  auto* matrixTab = new QWidget;
  matrixTab->setObjectName("volMatrixTab");
  auto* boxLayout5 = new QVBoxLayout(matrixTab);
  boxLayout5->setObjectName("boxLayout_5");
  boxLayout5->setContentsMargins(2, 2, 2, 2);
  auto* paramTab = new QWidget;
  paramTab->setObjectName("volParamTab");
  auto* gridParams = new QGridLayout(paramTab);
  gridParams->setObjectName("gridLayoutVolParameters");
  // The nine specs take rows 1 to 9, as firstRow is 1. "rotation Z" edits the same angleStart as
  // "angle offset" on the Global tab.
  addRows(paramTab, gridParams,
          {{"label_21", "offset X:", "doubleSpinBoxGeomVOX", -9999.99, 9999.99, mm},
           {"label_22", "offset Y:", "doubleSpinBoxGeomVOY", -9999.99, 9999.99, mm},
           {"label_23", "offset Z:", "doubleSpinBoxGeomVOZ", -9999.99, 9999.99, mm},
           {"label_24", "rotation X:", "doubleSpinBoxGeomVRX", -999.99, 999.99, deg},
           {"label_25_1", "rotation Y:", "doubleSpinBoxGeomVRY", -999.99, 999.99, deg},
           {"label_25_2", "rotation Z (angle Offset):", "doubleSpinBoxGeomVRZ", -999.99, 999.99, deg},
           {"label_25_3", " \"Rotation\" center X :", "doubleSpinBoxIsoMatRotCtrX", -9999.99, 9999.99, mm},
           {"label_25_4", " \"Rotation\" center Y :", "doubleSpinBoxIsoMatRotCtrY", -9999.99, 9999.99, mm},
           {"label_25_5", " \"Rotation\" center Z :", "doubleSpinBoxIsoMatRotCtrZ", -9999.99, 9999.99, mm}},
          1);
  volTabs->addTab(matrixTab, tr("Iso-Matrix"));
  volTabs->addTab(paramTab, tr("Parameters"));
  boxLayout4->addWidget(volTabs);
  auto* line = new QFrame(tabVolume);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  boxLayout4->addWidget(line);
  tabs->addTab(tabVolume, tr("Volume"));
  tabs->setCurrentIndex(0);

  m_matrixEditor = new TransformationMatrixWidget(Eigen::Matrix4d::Identity(), this, 0, "World", "CB Geometry", 3, 255);
  m_matrixEditor->setShownConvention(1);
  if (m_geometry) m_matrixEditor->setMatrix(m_geometry->isoMatrix());
  // Connected after the first setMatrix(), so loading the initial matrix cannot come back as an
  // edit.
  m_matrixEditor->matrixChanged.connect(this, [this](Eigen::Matrix4d const& m) { onSetIsoMatrix(m); });
  boxLayout5->addWidget(m_matrixEditor);
  m_toggleMotion->setVisible(m_geometry && !m_geometry->modelViewMatrices.empty() && m_geometry->useMatrices);
  // A box tells its value when its edit ends: at each key, "12.5" would reach the geometry as 1, then 12, and
  // the boxes rewritten from it would lose the rest.
  QtHelpers::commitWhenEditingEnds(this);
  QtHelpers::wheelOnlyWithFocus(this);
}

ConeBeamGeometryController::~ConeBeamGeometryController() = default;

// Searches the child widgets by object name and gives null for an unknown one. Callers use the
// result unchecked, so a renamed box must be renamed in both tables and in the direct lookups too.
QDoubleSpinBox* ConeBeamGeometryController::box(char const* name) const { return findChild<QDoubleSpinBox*>(name); }

// Reads the box and not the geometry, so it works without a geometry as well.
double ConeBeamGeometryController::volumeSize() const { return box("doubleSpinBoxGeomVS")->value(); }

// Call it once after construction: a second call would connect the inputs again and run each
// setter twice per change.
void ConeBeamGeometryController::init() {
  using Slot = void (ConeBeamGeometryController::*)(double);
  // Two boxes, GeomAO and GeomVRZ, share onSetAngleStart because they show the same angle.
  std::pair<char const*, Slot> const wiring[] = {
      {"doubleSpinBoxGeomSD", &ConeBeamGeometryController::onSetSourceDetDistance},
      {"doubleSpinBoxGeomSP", &ConeBeamGeometryController::onSetSourcePatDistance},
      {"doubleSpinBoxGeomAO", &ConeBeamGeometryController::onSetAngleStart},
      {"doubleSpinBoxGeomAR", &ConeBeamGeometryController::onSetAngleRange},
      {"doubleSpinBoxGeomTA", &ConeBeamGeometryController::onSetAngleTilt},
      {"doubleSpinBoxGeomDSX", &ConeBeamGeometryController::onSetDetSizeX},
      {"doubleSpinBoxGeomDSY", &ConeBeamGeometryController::onSetDetSizeY},
      {"doubleSpinBoxGeomDO", &ConeBeamGeometryController::onSetDetOffsetX},
      {"doubleSpinBoxGeomDR", &ConeBeamGeometryController::onSetDetRotation},
      {"doubleSpinBoxGeomDSHX", &ConeBeamGeometryController::onSetDetShearX},
      {"doubleSpinBoxGeomDSHY", &ConeBeamGeometryController::onSetDetShearY},
      {"doubleSpinBoxGeomVS", &ConeBeamGeometryController::onSetReconSize},
      {"doubleSpinBoxGeomVOX", &ConeBeamGeometryController::onSetReconOffsetX},
      {"doubleSpinBoxGeomVOY", &ConeBeamGeometryController::onSetReconOffsetY},
      {"doubleSpinBoxGeomVOZ", &ConeBeamGeometryController::onSetReconOffsetZ},
      {"doubleSpinBoxGeomVRX", &ConeBeamGeometryController::onSetReconRotX},
      {"doubleSpinBoxGeomVRY", &ConeBeamGeometryController::onSetReconRotY},
      {"doubleSpinBoxGeomVRZ", &ConeBeamGeometryController::onSetAngleStart},
      {"doubleSpinBoxIsoMatRotCtrX", &ConeBeamGeometryController::onSetIsoMatRotCtrX},
      {"doubleSpinBoxIsoMatRotCtrY", &ConeBeamGeometryController::onSetIsoMatRotCtrY},
      {"doubleSpinBoxIsoMatRotCtrZ", &ConeBeamGeometryController::onSetIsoMatRotCtrZ},
      {"doubleSpinBoxIntensityScaling", &ConeBeamGeometryController::onSetIntensityScaling},
  };
  // The slot is copied into the lambda by an init-capture: the table is local to init() and gone
  // when a box later changes.
  for (auto const& [name, slot] : wiring)
    connect(box(name), QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, slot = slot](double v) { (this->*slot)(v); });
  // toggled also fires when code changes the state, which is why updateGUI() sets both buttons
  // with their signals held back.
  connect(m_useMatrices, &QCheckBox::toggled, this, [this](bool on) { onSetUseMatrices(on); });
  connect(m_toggleMotion, &QPushButton::toggled, this, [this](bool on) { onToggleMotion(on); });
  connect(findChild<QPushButton*>("pushButtonLoadMatrices"), &QPushButton::clicked, this, [this] { onLoadMatrices(); });
  connect(findChild<QPushButton*>("pushButtonExportGeometry"), &QPushButton::clicked, this, [this] { onExportGeometry(); });
  // The notice comes while the set still exists, in time to let go of the pointers to it.
  if (MainWindowBase* main = MainWindowBase::current())
    main->dataAboutToBeRemoved.connect(this, [this](Data* d) { onDataDeleting(d); });
  // The window is looked up at each change instead of being captured, so a change without a window
  // or a display is simply not drawn.
  geometryChanged.connect(this, [] {
    if (MainWindowBase* main = MainWindowBase::current())
      if (main->display()) main->display()->update();
  });
  updateGUI();
}

// A null set, or one without ConeBeamMetadata, leaves the geometry null: the geometry boxes then
// show 0 and the setters return without effect. The geometry pointer leads into the set's metadata
// and is valid only as long as that is.
void ConeBeamGeometryController::setData(SharedImageSet* set) {
  m_set = set;
  auto* metadata = set ? set->components().get<ConeBeamMetadata>() : nullptr;
  m_geometry = metadata ? &metadata->geometry() : nullptr;
  updateGUI();
}

// Copies the geometry into the widgets. Safe to call without a geometry is not enough for callers:
// it also has to send no change signals, since placement setters call it themselves.
void ConeBeamGeometryController::updateGUI() {
  ConeBeamGeometry const* g = m_geometry;
  // onSetIsoMatrix() ends up here too, so this relies on setMatrix() not emitting matrixChanged;
  // otherwise the two would call each other.
  if (g) m_matrixEditor->setMatrix(g->isoMatrix());
  // Reads one field through a pointer to member and gives 0 when there is no geometry. The
  // rotation centre is read separately below because its coordinates are parts of a vector, not
  // fields of type double.
  auto value = [g](double ConeBeamParameters::*f) { return g ? g->*f : 0.0; };
  std::pair<char const*, double> const values[] = {
      {"doubleSpinBoxGeomSD", value(&ConeBeamParameters::sourceDetDistance)},
      {"doubleSpinBoxGeomSP", value(&ConeBeamParameters::sourcePatDistance)},
      {"doubleSpinBoxGeomAO", value(&ConeBeamParameters::angleStart)},
      {"doubleSpinBoxGeomAR", value(&ConeBeamParameters::angleRange)},
      {"doubleSpinBoxGeomTA", value(&ConeBeamParameters::angleTilt)},
      {"doubleSpinBoxGeomDSX", value(&ConeBeamParameters::detSizeX)},
      {"doubleSpinBoxGeomDSY", value(&ConeBeamParameters::detSizeY)},
      {"doubleSpinBoxGeomDO", value(&ConeBeamParameters::detOffsetX)},
      {"doubleSpinBoxGeomDR", value(&ConeBeamParameters::detRotation)},
      {"doubleSpinBoxGeomDSHX", value(&ConeBeamParameters::detShearX)},
      {"doubleSpinBoxGeomDSHY", value(&ConeBeamParameters::detShearY)},
      {"doubleSpinBoxGeomVS", value(&ConeBeamParameters::reconSize)},
      {"doubleSpinBoxGeomVOX", value(&ConeBeamParameters::reconOffsetX)},
      {"doubleSpinBoxGeomVOY", value(&ConeBeamParameters::reconOffsetY)},
      {"doubleSpinBoxGeomVOZ", value(&ConeBeamParameters::reconOffsetZ)},
      {"doubleSpinBoxGeomVRX", value(&ConeBeamParameters::reconRotX)},
      {"doubleSpinBoxGeomVRY", value(&ConeBeamParameters::reconRotY)},
      {"doubleSpinBoxGeomVRZ", value(&ConeBeamParameters::angleStart)},
      {"doubleSpinBoxIsoMatRotCtrX", g ? g->isoMatRotCtr.x() : 0.0},
      {"doubleSpinBoxIsoMatRotCtrY", g ? g->isoMatRotCtr.y() : 0.0},
      {"doubleSpinBoxIsoMatRotCtrZ", g ? g->isoMatRotCtr.z() : 0.0},
  };
  for (auto const& [name, v] : values) {
    QDoubleSpinBox* b = box(name);
    // The box being typed into keeps the user's text; it shows the stored value once its edit ends.
    QLineEdit const* text = b->findChild<QLineEdit*>();
    // Typing sets isModified() and a setText() from code clears it, so a box that merely has the
    // focus is still refreshed.
    if (b->hasFocus() && text && text->isModified()) continue;
    // Must not emit valueChanged: a placement box would run its setter, and that would call
    // updateGUI() again.
    QtHelpers::setSilent(b, v);
  }
  // The scaling is stored in the set's metadata and not in the geometry, so its box needs a set to
  // be of use.
  bool const hasSet = m_set != nullptr;
  m_intensityLabel->setVisible(hasSet);
  box("doubleSpinBoxIntensityScaling")->setVisible(hasSet);
  if (hasSet)
    if (auto* metadata = m_set->components().get<ConeBeamMetadata>())
      QtHelpers::setSilent(box("doubleSpinBoxIntensityScaling"), metadata->p_globalScaling.value());
  {
    // Without the blocker, setChecked() would run onToggleMotion() and report a geometry change
    // that nobody made. The braces end the blocking right after the call.
    QSignalBlocker block(m_toggleMotion);
    m_toggleMotion->setChecked(g && g->useMotion);
  }
  // Follows the geometry (a load may bring model-view matrices the construction did not see).
  m_toggleMotion->setVisible(g && !g->modelViewMatrices.empty() && g->useMatrices);
  // There is a choice only when both kinds of matrices are present. With projection matrices
  // alone, the checkbox is disabled and unticked whatever useMatrices holds.
  bool const both = g && !g->projectionMatrices.empty() && !g->modelViewMatrices.empty();
  m_useMatrices->setEnabled(both);
  // setSilent() takes a number here, so 1.0 stands for ticked and 0.0 for not ticked.
  QtHelpers::setSilent(m_useMatrices, both && g->useMatrices ? 1.0 : 0.0);
}

// The common path of the geometry's number setters; without a geometry nothing is changed or
// signalled. With placement set, the panel is refreshed and the set's transformation signal goes
// out as well. Entering 30 as angle offset stores angleStart = 30, brings "rotation Z" and the
// matrix editor up to date, and then tells the listeners.
void ConeBeamGeometryController::edit(std::function<void(ConeBeamGeometry&)> const& change, bool placement) {
  if (!m_geometry) return;
  change(*m_geometry);
  // These values appear in a single box, which already shows the new number, so no refresh is
  // needed.
  if (!placement) {
    geometryChanged.emitSignal();
    return;
  }
  // Refreshed before the signals, so that listeners find the panel in step with the geometry.
  updateGUI();
  geometryChanged.emitSignal();
  if (m_set) m_set->signalTransformationChanged.emitSignal();
}

// This setter and those down to onSetAngleTilt() pass false: they describe source, detector, scan
// and volume size, and announce only geometryChanged.
void ConeBeamGeometryController::onSetSourceDetDistance(double v) { edit([v](auto& g) { g.sourceDetDistance = v; }, false); }
void ConeBeamGeometryController::onSetSourcePatDistance(double v) { edit([v](auto& g) { g.sourcePatDistance = v; }, false); }
void ConeBeamGeometryController::onSetDetSizeX(double v) { edit([v](auto& g) { g.detSizeX = v; }, false); }
void ConeBeamGeometryController::onSetDetSizeY(double v) { edit([v](auto& g) { g.detSizeY = v; }, false); }
void ConeBeamGeometryController::onSetDetOffsetX(double v) { edit([v](auto& g) { g.detOffsetX = v; }, false); }
void ConeBeamGeometryController::onSetDetRotation(double v) { edit([v](auto& g) { g.detRotation = v; }, false); }
void ConeBeamGeometryController::onSetDetShearX(double v) { edit([v](auto& g) { g.detShearX = v; }, false); }
void ConeBeamGeometryController::onSetDetShearY(double v) { edit([v](auto& g) { g.detShearY = v; }, false); }
void ConeBeamGeometryController::onSetReconSize(double v) { edit([v](auto& g) { g.reconSize = v; }, false); }
void ConeBeamGeometryController::onSetAngleRange(double v) { edit([v](auto& g) { g.angleRange = v; }, false); }
void ConeBeamGeometryController::onSetAngleTilt(double v) { edit([v](auto& g) { g.angleTilt = v; }, false); }
// From here to onSetIsoMatRotCtrZ() the setters pass true, because these values place the volume
// and the matrix editor has to be read anew after a change.
void ConeBeamGeometryController::onSetReconOffsetX(double v) { edit([v](auto& g) { g.reconOffsetX = v; }, true); }
void ConeBeamGeometryController::onSetReconOffsetY(double v) { edit([v](auto& g) { g.reconOffsetY = v; }, true); }
void ConeBeamGeometryController::onSetReconOffsetZ(double v) { edit([v](auto& g) { g.reconOffsetZ = v; }, true); }
void ConeBeamGeometryController::onSetReconRotX(double v) { edit([v](auto& g) { g.reconRotX = v; }, true); }
void ConeBeamGeometryController::onSetReconRotY(double v) { edit([v](auto& g) { g.reconRotY = v; }, true); }
// Serves two boxes; the refresh in edit() carries the value over to the one that was not edited.
void ConeBeamGeometryController::onSetAngleStart(double v) { edit([v](auto& g) { g.angleStart = v; }, true); }
void ConeBeamGeometryController::onSetIsoMatRotCtrX(double v) { edit([v](auto& g) { g.isoMatRotCtr.x() = v; }, true); }
void ConeBeamGeometryController::onSetIsoMatRotCtrY(double v) { edit([v](auto& g) { g.isoMatRotCtr.y() = v; }, true); }
void ConeBeamGeometryController::onSetIsoMatRotCtrZ(double v) { edit([v](auto& g) { g.isoMatRotCtr.z() = v; }, true); }

// The counterpart of the placement boxes: the whole matrix is handed to the geometry, then
// updateGUI() reads back the offsets, angles and centre it now holds.
void ConeBeamGeometryController::onSetIsoMatrix(Eigen::Matrix4d const& m) {
  if (!m_geometry) return;
  m_geometry->setIsoMatrix(m);
  updateGUI();
  if (m_set) m_set->signalTransformationChanged.emitSignal();
  geometryChanged.emitSignal();
}

// No refresh is needed, as the button that was pressed is the only widget showing this flag.
void ConeBeamGeometryController::onToggleMotion(bool on) {
  if (!m_geometry) return;
  m_geometry->useMotion = on;
  geometryChanged.emitSignal();
}

// Reached from the checkbox only. Loading matrices sets the flag itself and sends the same
// signals.
void ConeBeamGeometryController::onSetUseMatrices(bool flag) {
  if (!m_geometry) return;
  // The frame count has to match the matrices before listeners hear of the switch: with 360
  // projection matrices p_frames becomes 360. Switching off leaves the count as it is.
  if (flag && m_algorithm) m_algorithm->p_frames.setValue(static_cast<int>(m_geometry->projectionMatrices.size()));
  m_geometry->useMatrices = flag;
  useMatrices.emitSignal();
  geometryChanged.emitSignal();
}

// Writes to the set's metadata, so it depends on the set and not on m_geometry. geometryChanged is
// sent because it is what redraws the display.
void ConeBeamGeometryController::onSetIntensityScaling(double v) {
  if (!m_set) return;
  auto* metadata = m_set->components().get<ConeBeamMetadata>();
  if (!metadata) return;
  metadata->p_globalScaling.setValue(v);
  geometryChanged.emitSignal();
}

// The geometry lies in the set's metadata, so both pointers go together. The setters then stop at
// their null tests. The first check keeps a null argument from matching when no set is held.
void ConeBeamGeometryController::onDataDeleting(Data* data) {
  if (data && data == m_set) {
    m_set = nullptr;
    m_geometry = nullptr;
  }
}

namespace {
// Prepares the reader or writer that Load and Export share. A set takes precedence; otherwise the
// bare geometry is used, which callers have already checked for null.
std::unique_ptr<ProjectionMatrixIoAlgorithm> matrixAlgorithm(SharedImageSet* set, ConeBeamGeometry* geometry,
                                                             ConeBeamGeometryAlgorithm* algorithm) {
  if (set) return std::make_unique<ProjectionMatrixIoAlgorithm>(*set);
  auto io = std::make_unique<ProjectionMatrixIoAlgorithm>(geometry);
  // A bare geometry comes without images, so width, height and frame count are taken from the
  // algorithm, if there is one.
  if (algorithm) {
    io->p_width.setValue(algorithm->p_width.value());
    io->p_height.setValue(algorithm->p_height.value());
    io->p_frames.setValue(algorithm->p_frames.value());
  }
  return io;
}
}  // namespace

namespace {
/// Computes the matrix reader or writer; its first error line is the reason a failure gives.
std::string computeTelling(Algorithm& io) {
  // Shared ownership keeps the captured records readable here after the sink has been taken out of
  // the log.
  auto capture = std::make_shared<Log::CapturingSink>();
  Log::addSink(capture);
  io.compute();
  // Removed right after the run, so that later messages of other code are not collected.
  Log::removeSink(capture.get());
  // The first record of level Error or above wins, since later ones are often consequences of it.
  for (auto const& r : capture->records())
    if (r.level >= Log::Error) return r.message;
  // Empty when no error was logged; the callers then leave out the colon and the reason.
  return {};
}
/// Load and Export say how they ended in the status bar, not only in the log.
void tell(std::string const& text) {
  // Without a main window the text is dropped, and the log entry written by the caller remains.
  if (MainWindowBase* main = MainWindowBase::current()) main->showStatusMessage(text, 0);
}
}  // namespace

// Cancelling the dialog changes nothing. Success is judged by the algorithm's status; the captured
// text only explains a failure.
void ConeBeamGeometryController::onLoadMatrices() {
  if (!m_geometry) return;
  QString const path = QtHelpers::getOpenFilename(MainWindowBase::current(), tr("Load matrices"), QString(), "loadCBCTMatrices");
  if (path.isEmpty()) return;  // the dialog was cancelled
  auto io = matrixAlgorithm(m_set, m_geometry, m_algorithm);
  io->p_matrixFormat.setValue(static_cast<ProjectionMatrixIoAlgorithm::MatrixSerializationFormat>(m_matrixFormat->currentIndex()));
  io->p_path.setValue(Filesystem::Path(path.toStdString()));
  io->p_mode.setValue(ProjectionMatrixIoAlgorithm::Load);
  std::string const reason = computeTelling(*io);
  if (io->status() == Algorithm::Success) {
    Log::info(kGeometryCategory, "Successfully loaded matrices from file.");
    tell("Loaded the matrices of " + path.toStdString());
    // The flags change only after a successful load. For legacy geometry, clearing useFanBeam also
    // makes hasPointSource() in the display handler offer the source checkbox.
    m_geometry->useFanBeam = false;
    m_geometry->useMatrices = true;
    // Sent by hand because updateGUI() ticks the checkbox silently, so onSetUseMatrices() does not
    // run.
    useMatrices.emitSignal();
    // The file may have brought the matrices that enable the checkbox and reveal the motion
    // button.
    updateGUI();
    geometryChanged.emitSignal();
  } else {
    Log::error(kGeometryCategory, "Error occurred during loading matrices from file.");
    // With the reason "bad row" the message reads "Loading the matrices failed: bad row"; without
    // one it ends after "failed".
    tell("Loading the matrices failed" + (reason.empty() ? std::string() : ": " + reason));
  }
}

// Takes the same steps as loading, but with a folder and in Save mode. The panel's own state is
// left alone, so there is no refresh and no signal.
void ConeBeamGeometryController::onExportGeometry() {
  if (!m_geometry) return;
  QString const folder = QtHelpers::getExistingDirectory(MainWindowBase::current(), tr("Export folder"), "exportCBCTGeometry");
  if (folder.isEmpty()) return;  // the dialog was cancelled
  auto io = matrixAlgorithm(m_set, m_geometry, m_algorithm);
  // The format box serves both directions, so an export uses whatever was last chosen for loading.
  io->p_matrixFormat.setValue(static_cast<ProjectionMatrixIoAlgorithm::MatrixSerializationFormat>(m_matrixFormat->currentIndex()));
  io->p_outputFilename.setValue(std::string());
  io->p_path.setValue(Filesystem::Path(folder.toStdString()));
  io->p_mode.setValue(ProjectionMatrixIoAlgorithm::Save);
  std::string const reason = computeTelling(*io);
  if (io->status() == Algorithm::Success) {
    Log::info(kGeometryCategory, "Successfully saved matrices to file.");
    tell("Exported the geometry to " + folder.toStdString());
  } else {
    Log::error(kGeometryCategory, "Error occurred during saving matrices from file.");
    tell("Exporting the geometry failed" + (reason.empty() ? std::string() : ": " + reason));
  }
}

}  // namespace Tessarin::CT
