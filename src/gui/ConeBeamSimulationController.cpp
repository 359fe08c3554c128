/*
 * Builds the form for simulating X-ray projections of a volume, keeps it in step with the
 * ConeBeamSimulation it is given, and runs the simulation. The constructor makes the widgets; init
 * looks at the number of inputs, sets up a nested geometry editor and a 3-D visualisation for a
 * lone volume, fills the form and then connects its widgets. From then on slots write widget
 * values into the simulation's parameters, and updateGUI carries them back silently, so the two
 * directions do not trigger each other. Simulation, editor and visualisation share one geometry.
 * Compute moves its result into the data model.
 */
#include "gui/ConeBeamSimulationController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "GL/GlView.h"
#include "Lib/Data.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/IntegerSpinBox.h"
#include "Widgets/NumberSpinBox.h"
#include "Widgets/QtHelpers.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/ConeBeamGeometryVisualisation.h"
#include "simulation/ConeBeamSimulation.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kSimulationCategory = "CT.ConeBeamSimulation.Controller";

// Combo order of the data types; the values are the GL type constants the pixel types use.
constexpr unsigned kSimDataTypes[8] = {0x1406, 0x140B, 0x1404, 0x1405, 0x1402, 0x1403, 0x1400, 0x1401};

// Counts an offset as set when at least one coordinate exceeds 1e-12 in size, so (0, 0, 0.1)
// qualifies and a rounding residue does not.
bool simNonZero(Eigen::Vector3d const& v) { return (v.array().abs() > 1e-12).any(); }

QLabel* simLabel(QWidget* parent, char const* name, QString const& text, bool right = true) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  if (right) l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  return l;
}

QComboBox* simCombo(QWidget* parent, char const* name, QStringList const& items) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  // As wide as the panel gives, not as its longest choice: the popup shows every choice whole.
  c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  c->setMinimumContentsLength(20);
  c->addItems(items);
  return c;
}

IntegerSpinBox* simSpin(QWidget* parent, char const* name, int min, int max, int value) {
  // "1e2" frames are 100, "2.5e2" pixels 250; "1.4" is refused with the reason, not read as 14.
  auto* s = new IntegerSpinBox(parent);
  s->setObjectName(name);
  // The range has to come before the value: a QSpinBox starts at 0 to 99 and would cut 512 to 99.
  s->setRange(min, max);
  s->setValue(value);
  return s;
}

QDoubleSpinBox* simDoubleSpin(QWidget* parent, char const* name, int decimals, double min, double max, double value,
                      double step = 1.0) {
  auto* s = new NumberSpinBox(parent);
  s->setObjectName(name);
  // NumberSpinBox counts significant digits, not decimals. The extra 4 leaves room before the
  // point: 1 decimal gives 5 digits, enough for 999.9.
  s->setSignificantDigits(decimals + 4);
  s->setRange(min, max);
  s->setSingleStep(step);
  s->setValue(value);
  return s;
}

QCheckBox* simCheck(QWidget* parent, char const* name, QString const& text) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(name);
  return c;
}

QStringList simLabels(char const* const* texts, int n) {
  QStringList out;
  for (int i = 0; i < n; ++i) out << QString::fromUtf8(texts[i]);
  return out;
}
}  // namespace

// Finds the combo row of a pixel type: 0x1403 is entry 5, shown as UShort. A type outside the
// table yields 0, so the combo shows Float.
int ConeBeamSimulationController::dataTypeIndex(unsigned pixelType) {
  for (int i = 0; i < 8; ++i)
    if (kSimDataTypes[i] == pixelType) return i;
  return 0;
}

// Inverse of dataTypeIndex. An index outside 0 to 7, such as the -1 of a combo without selection,
// gives 0; that is no entry of the table, and onBasicParsChanged takes it as a sign to keep the
// stored type.
unsigned ConeBeamSimulationController::dataTypeOfIndex(int index) {
  return index >= 0 && index < 8 ? kSimDataTypes[index] : 0u;
}

ConeBeamSimulationController::ConeBeamSimulationController(ConeBeamSimulation* simulation)
    : QWidget(nullptr), AlgorithmController(simulation), m_simulation(simulation), m_main(MainWindowBase::current()) {
  setObjectName("ConeBeamSimulationController");
  setWindowTitle(tr("Cone-beam Simulation"));
  resize(525, 426);
  auto* top = new QGridLayout(this);
  top->setObjectName("gridLayout_2");
  top->setContentsMargins(0, 0, 0, 0);
  m_inner = new QWidget(this);
  m_inner->setObjectName("widget");
  m_inner->setProperty("expandable", true);
  top->addWidget(m_inner, 0, 0);
  auto* vertical = new QVBoxLayout(m_inner);
  vertical->setObjectName("verticalLayout_2");
  vertical->setContentsMargins(0, 0, 0, 0);
  auto* grid = new QGridLayout;
  grid->setObjectName("gridLayout_3");
  vertical->addLayout(grid);

  QWidget* w = m_inner;
  m_labelGeom = simLabel(w, "labelGeom", tr("Geometry:"), false);
  // The items have to follow the preset numbering, because the slots cast the current index
  // straight to the enum and updateGUI sets the index from it. Reordering the labels alone would
  // select the wrong preset.
  m_simGeom = simCombo(w, "comboBoxSimGeom", simLabels(ConeBeamSimulation::kGeometryPresetLabels, 8));
  m_labelMotion = simLabel(w, "labelMotion", tr("Motion:"), false);
  m_simMotion = simCombo(w, "comboBoxSimMotion", simLabels(ConeBeamSimulation::kMotionPresetLabels, 8));
  m_projection = simCombo(w, "comboBoxProjection", simLabels(ConeBeamSimulation::kProjectionLabels, 2));
  m_width = simSpin(w, "spinBoxWidth", 1, 9999, 512);
  m_width->setMinimumWidth(45);
  m_height = simSpin(w, "spinBoxHeight", 1, 9999, 512);
  m_frames = simSpin(w, "spinBoxFrames", 1, 9999, 400);
  m_dataType = simCombo(w, "comboBoxDataType", {"Float", "HFloat", "Int", "UInt", "Short", "UShort", "Byte", "UByte"});
  m_i0 = simDoubleSpin(w, "spinBoxI0", 4, 0.1, 1.0, 1.0, 0.1);
  m_poissonNoise = simCheck(w, "checkBoxPoissonNoise", tr("Poisson noise (only for photon count projections)"));
  m_showGeometry = simCheck(w, "checkBoxShowGeometry", tr("Show geometry visualisation"));
  m_continuousOutput = simCheck(w, "checkBoxContinuousOutput", tr("Continuously update output after compute"));
  m_motionParams = simCheck(w, "checkBoxMotionParams", tr("Advanced motion parameter settings"));

  // One label and one editor a row: the panel fits the controller dock beside the views, every value whole.
  int row = 0;
  auto addRow = [&](QWidget* label, QWidget* editor) {
    grid->addWidget(label, row, 0);
    grid->addWidget(editor, row++, 1);
  };
  addRow(m_labelGeom, m_simGeom);
  addRow(m_labelMotion, m_simMotion);
  addRow(simLabel(w, "label_11", tr("Projection:"), false), m_projection);
  addRow(simLabel(w, "label", tr("width:"), false), m_width);
  addRow(simLabel(w, "label_2", tr("height:"), false), m_height);
  addRow(simLabel(w, "label_3", tr("frames:"), false), m_frames);
  addRow(simLabel(w, "label_6", tr("data type:"), false), m_dataType);
  addRow(simLabel(w, "label_4", tr("air value intensity:"), false), m_i0);
  grid->addWidget(m_poissonNoise, row++, 0, 1, 2);
  grid->addWidget(m_showGeometry, row++, 0, 1, 2);
  grid->addWidget(m_continuousOutput, row++, 0, 1, 2);
  grid->addWidget(m_motionParams, row, 0, 2, 2);
  grid->setColumnStretch(1, 1);

  m_motionGroup = new QGroupBox(tr("Motion Parameters"), m_inner);
  m_motionGroup->setObjectName("groupBoxMotionParams");
  auto* groupLayout = new QVBoxLayout(m_motionGroup);
  groupLayout->setObjectName("verticalLayout");
  auto* motionGrid = new QGridLayout;
  motionGrid->setObjectName("gridLayout");
  groupLayout->addLayout(motionGrid);
  QWidget* g = m_motionGroup;
  m_posStart = simSpin(g, "spinBoxPosStart", 0, 999, 0);
  m_posTurn = simSpin(g, "spinBoxPosTurn", 0, 999, 0);
  m_posEnd = simSpin(g, "spinBoxPosEnd", 0, 999, 0);
  m_ampStart = simDoubleSpin(g, "doubleSpinBoxAmpStart", 1, -999.9, 999.9, 0);
  m_ampTurn = simDoubleSpin(g, "doubleSpinBoxAmpTurn", 1, -999.9, 999.9, 0);
  m_ampEnd = simDoubleSpin(g, "doubleSpinBoxAmpEnd", 1, -999.9, 999.9, 0);
  m_ofsX = simDoubleSpin(g, "doubleSpinBoxOfsX", 1, -999.9, 999.9, 0);
  m_ofsY = simDoubleSpin(g, "doubleSpinBoxOfsY", 1, -999.9, 999.9, 0);
  m_ofsZ = simDoubleSpin(g, "doubleSpinBoxOfsZ", 1, -999.9, 999.9, 0);
  // The columns are start, turn and end for position and amplitude, and x, y and z for the offset.
  // updateGUI and onMotionParsChanged use the same order in their vectors.
  QWidget* const rows[3][4] = {{simLabel(g, "label_8", tr("position:")), m_posStart, m_posTurn, m_posEnd},
                               {simLabel(g, "label_9", tr("amplitude:")), m_ampStart, m_ampTurn, m_ampEnd},
                               {simLabel(g, "label_10", tr("offset:")), m_ofsX, m_ofsY, m_ofsZ}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) motionGrid->addWidget(rows[r][c], r, c);
  auto* parRow = new QHBoxLayout;
  parRow->setObjectName("horizontalLayout_4");
  m_par = simSpin(g, "spinBoxPar", 0, 6, 0);
  m_plot = simCheck(g, "checkBoxPlot", tr("Show plot"));
  m_offsetButton = new QPushButton(tr("Choose Offset"), g);
  m_offsetButton->setObjectName("pushButtonOffset");
  parRow->addWidget(simLabel(g, "label_5", tr("par:")));
  parRow->addWidget(m_par);
  parRow->addWidget(m_plot);
  parRow->addWidget(m_offsetButton);
  groupLayout->addLayout(parRow);
  vertical->addWidget(m_motionGroup);

  m_computeButton = new QPushButton(tr("Compute"), m_inner);
  m_computeButton->setObjectName("pushButtonCompute");
  vertical->addWidget(m_computeButton);

  m_motionGroup->hide();
  // "useMatrices" stays as it is: opening the controller must not discard a matrix-based set-up.
}

// Tears down from the outside in. Signals go first so that no slot runs on a half-destroyed
// controller; then editor and visualisation are taken out of the main window and the view, which
// were given plain pointers to them, and only then deleted. removeMarker has to run here too, as
// this object may still be a listener of the marker's manipulator.
ConeBeamSimulationController::~ConeBeamSimulationController() {
  disconnectAll();
  DisplayWidgetMulti* display = m_main ? m_main->display() : nullptr;
  if (m_editor && m_main) m_main->removeNestedController(m_editor.get());
  if (m_visualisation && display && display->view3D(0)) display->view3D(0)->glView()->removeObject(m_visualisation.get());
  removeMarker();
  m_visualisation.reset();
  m_editor.reset();
}

bool ConeBeamSimulationController::usesStoredMatrices() const {
  ConeBeamGeometry const& g = m_simulation->geometry();
  return g.useMatrices && !g.projectionMatrices.empty() && !g.modelViewMatrices.empty();
}

void ConeBeamSimulationController::redraw() {
  if (m_main && m_main->display()) m_main->display()->update();
}

void ConeBeamSimulationController::init() {
  if (!m_simulation) return;
  DisplayWidgetMulti* display = m_main ? m_main->display() : nullptr;
  // The host's frame carries no compute button of its own here: a framed controller shows ours.
  m_computeButton->setVisible(getDecorator() != nullptr);

  // With two inputs m_outputSet refers to the X-ray set among them, and while it is set updateGUI
  // leaves the geometry and motion fields alone. One input is a volume alone, and only then are
  // the editor and the visualisation created.
  DataList const& inputs = m_simulation->factoryInfo().data;
  m_outputSet = inputs.size() == 2 ? inputs.getImage(Data::UNKNOWN, Data::XRAY) : nullptr;
  if (inputs.size() == 1) {
    // A volume alone: the defaults are sized to it, so the first picture shows it whole and not black.
    m_simulation->fitToVolume();
    ConeBeamGeometryAlgorithm& geometryAlgorithm = m_simulation->geometryAlgorithm();
    Algorithm::FactoryInfo info = geometryAlgorithm.factoryInfo();
    info.name = "Cone-beam Geometry";
    geometryAlgorithm.setFactoryInfo(info);
    // An earlier editor has to leave the main window before the assignment below deletes it, or
    // the window would be left with a dangling pointer. The visualisation further down is handled
    // in the same way.
    if (m_editor && m_main) m_main->removeNestedController(m_editor.get());
    m_editor = std::make_unique<ConeBeamGeometryController>(&geometryAlgorithm);
    if (m_main) m_main->addNestedController(m_editor.get());
    else m_editor->init();

    if (m_visualisation && display && display->view3D(0)) display->view3D(0)->glView()->removeObject(m_visualisation.get());
    // Works on the bare geometry without a set, so only Off and Trajectory apply and the number of
    // frames comes from m_frameCount. Whenever p_frames changes, that count has to be copied over,
    // as updateGUI and onBasicParsChanged do.
    m_visualisation = std::make_unique<ConeBeamGeometryVisualisation>(m_simulation->geometry(), m_simulation->p_frames.value());
    m_visualisation->setRenderMode(ConeBeamDisplayOptions::Off);
    m_visualisation->m_renderSource = false;
    if (display && display->view3D(0)) display->view3D(0)->glView()->addObject(m_visualisation.get());
  } else {
    for (QWidget* hidden : std::initializer_list<QWidget*>{m_labelGeom, m_labelMotion, m_simGeom, m_simMotion,
                                                           m_showGeometry, m_motionParams})
      hidden->hide();
    // Frames given keep their detector, but the scaling still suits the volume: the registration's X-ray
    // views of a reconstruction are not a black disc.
    if (!inputs.empty()) m_simulation->fitToVolume();
  }

  if (m_editor) {
    m_editor->geometryChanged.connect(this, [this] { onEditorGeometryChanged(); });
    m_editor->useMatrices.connect(this, [this] { onEditorUseMatrices(); });
  }

  // Runs before the widgets are connected, so existing parameters reach the form before a slot can
  // overwrite them with the constructor's defaults.
  updateGUI();

  auto basic = [this] { onBasicParsChanged(); };
  auto const comboChanged = QOverload<int>::of(&QComboBox::currentIndexChanged);
  auto const spinChanged = QOverload<int>::of(&QSpinBox::valueChanged);
  auto const dspinChanged = QOverload<double>::of(&QDoubleSpinBox::valueChanged);
  connect(m_projection, comboChanged, this, basic);
  connect(m_width, spinChanged, this, basic);
  connect(m_height, spinChanged, this, basic);
  connect(m_frames, spinChanged, this, basic);
  connect(m_dataType, comboChanged, this, basic);
  connect(m_poissonNoise, &QCheckBox::toggled, this, basic);
  connect(m_i0, dspinChanged, this, basic);

  auto motion = [this] { onMotionChanged(); };
  // Qt calls slots in the order they were connected, and the order matters here: the geometry
  // preset is stored before the motion slot refreshes editor and form, and for m_frames the basic
  // slot has written p_frames before the motion slot runs.
  connect(m_simGeom, comboChanged, this, [this] { onGeometryModeChanged(); });
  connect(m_simGeom, comboChanged, this, motion);
  connect(m_simMotion, comboChanged, this, motion);
  connect(m_frames, spinChanged, this, motion);
  m_plot->hide();
  connect(m_plot, &QCheckBox::toggled, this, motion);

  auto motionPars = [this] { onMotionParsChanged(); };
  connect(m_simMotion, comboChanged, this, motionPars);
  connect(m_motionParams, &QCheckBox::toggled, this, motionPars);
  for (IntegerSpinBox* s : {m_posStart, m_posTurn, m_posEnd}) connect(s, spinChanged, this, motionPars);
  for (QDoubleSpinBox* s : {m_ampStart, m_ampTurn, m_ampEnd, m_ofsX, m_ofsY, m_ofsZ})
    connect(s, dspinChanged, this, motionPars);
  connect(m_par, spinChanged, this, motionPars);
  connect(m_offsetButton, &QPushButton::clicked, this, [this] { onChooseOffset(); });
  if (m_main) m_main->dataAboutToBeRemoved.connect(this, [this](Data* d) { onDataDeleting(d); });
  connect(m_computeButton, &QPushButton::clicked, this, [this] { onCompute(); });

  m_showGeometry->setChecked(false);
  // clicked reports user actions only, so a setChecked from code does not come back through this
  // slot, as it would with toggled.
  connect(m_showGeometry, &QCheckBox::clicked, this, [this](bool on) { onShowGeometry(on); });
  m_continuousOutput->setChecked(m_simulation->p_continuousUpdates.value());
  connect(m_continuousOutput, &QCheckBox::clicked, this,
          [this](bool on) { m_simulation->p_continuousUpdates.setValue(on); });

  // Writes the form back once, which fills in parameters that were still 0. With p_width at 0 the
  // box kept its 512, and 512 is now stored.
  onBasicParsChanged();
  onMotionParsChanged();
}

// Copies the simulation's state into the form through setSilent. Plain setters would fire the
// connected slots, which write parameters and in part call this method again.
void ConeBeamSimulationController::updateGUI() {
  if (!m_simulation) return;
  ConeBeamSimulation& s = *m_simulation;
  // Zero counts as not chosen yet and lies below the box minimum of 1, so the box keeps what it
  // shows.
  if (s.p_width.value() != 0) QtHelpers::setSilent(m_width, s.p_width.value());
  if (s.p_height.value() != 0) QtHelpers::setSilent(m_height, s.p_height.value());
  if (s.p_frames.value() != 0) QtHelpers::setSilent(m_frames, s.p_frames.value());

  int const geometryPreset = s.p_geometryPreset.value();
  int const motionPreset = s.p_motionPreset.value();
  if (!m_outputSet) {
    bool const matrices = usesStoredMatrices();
    // A preset of -1 stands for none, as set by onEditorUseMatrices. The combo then keeps its last
    // entry, and stored matrices lock it together with the frame count. The three presets named
    // here lock the frame count only.
    if (geometryPreset != -1) {
      QtHelpers::setSilent(m_simGeom, geometryPreset);
      bool const singleFrames = geometryPreset == ConeBeamSimulation::SingleShot ||
                                geometryPreset == ConeBeamSimulation::BiplanarShot ||
                                geometryPreset == ConeBeamSimulation::EOS;
      m_frames->setEnabled(!singleFrames);
    } else {
      m_frames->setEnabled(!matrices);
      m_simGeom->setEnabled(!matrices);
    }
    if (motionPreset != -1) QtHelpers::setSilent(m_simMotion, motionPreset);
    else m_simMotion->setEnabled(!matrices);
    m_motionGroup->setEnabled(m_motionParams->isChecked() && motionPreset != 0 && motionPreset != -1);
  }

  QtHelpers::setSilent(m_projection, s.p_projType.value());
  QtHelpers::setSilent(m_dataType, dataTypeIndex(s.p_dataType.value()));
  QtHelpers::setSilent(m_poissonNoise, s.p_addPoissonNoise.value() ? 1.0 : 0.0);
  // The box begins at 0.1 and cannot show a stored 0, so 1.0 is shown instead.
  QtHelpers::setSilent(m_i0, s.p_i0.value() == 0.0 ? 1.0 : s.p_i0.value());
  if (m_visualisation) m_visualisation->m_frameCount = s.p_frames.value();

  Properties const* motion = s.motion();
  if (!m_outputSet && motion) {
    int par = 0;
    Eigen::Vector3i pos = Eigen::Vector3i::Zero();
    Eigen::Vector3d amp = Eigen::Vector3d::Zero(), ofs = Eigen::Vector3d::Zero();
    motion->param("par", par);
    motion->param("pos", pos);
    motion->param("amp", amp);
    motion->param("ofs", ofs);
    QtHelpers::setSilent(m_par, par);
    IntegerSpinBox* const posBoxes[3] = {m_posStart, m_posTurn, m_posEnd};
    QDoubleSpinBox* const ampBoxes[3] = {m_ampStart, m_ampTurn, m_ampEnd};
    QDoubleSpinBox* const ofsBoxes[3] = {m_ofsX, m_ofsY, m_ofsZ};
    for (int k = 0; k < 3; ++k) {
      QtHelpers::setSilent(posBoxes[k], pos[k]);
      QtHelpers::setSilent(ampBoxes[k], amp[k]);
      QtHelpers::setSilent(ofsBoxes[k], ofs[k]);
    }
    if (simNonZero(ofs)) showMarkerAt(ofs);
  }
}

// Moves the marker if there is one, whether it came from here or from onChooseOffset, so a
// draggable point keeps its manipulator. A new one is made without a manipulator and only displays
// the offset.
void ConeBeamSimulationController::showMarkerAt(Eigen::Vector3d const& position) {
  if (m_marker) {
    m_marker->object()->setPoint(position);
    return;
  }
  m_marker = std::make_unique<Interactive<GlPoint, Manipulator>>(new GlPoint(position), nullptr, true);
  if (m_main && m_main->display() && m_main->display()->viewGroup(0))
    m_main->display()->viewGroup(0)->addObject(m_marker->object());
}

// The view gives the point up before m_marker is reset, since the reset ends the marker's life.
// The listener is removed only if there is a manipulator; showMarkerAt passes none to the markers
// it makes.
void ConeBeamSimulationController::removeMarker() {
  if (!m_marker) return;
  if (m_main && m_main->display() && m_main->display()->viewGroup(0))
    m_main->display()->viewGroup(0)->removeObject(m_marker->object());
  if (Manipulator* m = m_marker->manipulator()) m->removeListener(this);
  m_marker.reset();
}

void ConeBeamSimulationController::onBasicParsChanged() {
  if (!m_simulation) return;
  ConeBeamSimulation& s = *m_simulation;
  s.p_width.setValue(m_width->value());
  s.p_height.setValue(m_height->value());
  s.p_frames.setValue(m_frames->value());
  if (unsigned const type = dataTypeOfIndex(m_dataType->currentIndex()); type != 0) s.p_dataType.setValue(type);
  s.p_projType.setValue(static_cast<ConeBeamSimulation::Projection>(m_projection->currentIndex()));
  s.p_i0.setValue(m_i0->value());
  s.p_addPoissonNoise.setValue(m_poissonNoise->isChecked());
  if (m_visualisation) m_visualisation->m_frameCount = s.p_frames.value();
}

// The preset is stored first, so that the editor rereads the geometry after it. Emitting
// geometryChanged runs onEditorGeometryChanged, which recomputes the projections under continuous
// update. The closing updateGUI covers the case without an editor.
void ConeBeamSimulationController::onGeometryModeChanged() {
  if (!m_simulation) return;
  m_simulation->p_geometryPreset.setValue(static_cast<ConeBeamSimulation::GeometryPreset>(m_simGeom->currentIndex()));
  if (m_editor) {
    m_editor->updateGUI();
    m_editor->geometryChanged.emitSignal();
  }
  updateGUI();
}

void ConeBeamSimulationController::onMotionChanged() {
  if (!m_simulation) return;
  m_simulation->p_motionPreset.setValue(static_cast<ConeBeamSimulation::MotionPreset>(m_simMotion->currentIndex()));
  Eigen::Vector3d const ofs(m_ofsX->value(), m_ofsY->value(), m_ofsZ->value());
  if (m_simulation->p_motionPreset.value() != 0 && m_par->value() >= 4 && simNonZero(ofs)) showMarkerAt(ofs);
  else removeMarker();
  redraw();
  if (m_editor) {
    m_editor->updateGUI();
    m_editor->geometryChanged.emitSignal();
  }
  updateGUI();
}

void ConeBeamSimulationController::onMotionParsChanged() {
  if (!m_simulation) return;
  bool const advanced = m_motionParams->isChecked();
  m_motionGroup->setVisible(advanced);
  int const index = m_simMotion->currentIndex();
  // A combo without selection must not be stored as a preset; the form is refreshed from the
  // parameters and nothing is written.
  if (index == -1) {
    updateGUI();
    return;
  }
  m_simulation->p_motionPreset.setValue(static_cast<ConeBeamSimulation::MotionPreset>(index));
  m_motionGroup->setEnabled(advanced && index != 0);
  // Preset 0 passes no parameters on. For the others all values go over in one call, packed as
  // start, turn, end and x, y, z. The jitter flag is true for DeviceJitter and IsoJitter only.
  if (index != 0) {
    bool const jitter = index == ConeBeamSimulation::DeviceJitter || index == ConeBeamSimulation::IsoJitter;
    m_simulation->setMotion(m_par->value(), Eigen::Vector3i(m_posStart->value(), m_posTurn->value(), m_posEnd->value()),
                            Eigen::Vector3d(m_ampStart->value(), m_ampTurn->value(), m_ampEnd->value()),
                            Eigen::Vector3d(m_ofsX->value(), m_ofsY->value(), m_ofsZ->value()), jitter);
  }
  redraw();
}

// An old marker goes first, together with its listener registration, so that a single point
// remains. Placing mode is set before the point enters the view. The offset itself is taken over
// in onManipulatorEvent, when the point is released.
void ConeBeamSimulationController::onChooseOffset() {
  removeMarker();
  auto* point = new GlPoint;
  auto* manipulator = new PointBasedAnnotationManipulator(*point);
  manipulator->setOptions(Manipulator::AllOptions);
  manipulator->setPlacing(true);
  m_marker = std::make_unique<Interactive<GlPoint, Manipulator>>(point, manipulator, true);
  manipulator->addListener(this);
  if (m_main && m_main->display() && m_main->display()->viewGroup(0))
    m_main->display()->viewGroup(0)->addObject(point);
}

void ConeBeamSimulationController::onManipulatorEvent(Manipulator* manipulator, void* event) {
  if (!manipulator || !event || !m_marker) return;
  if (static_cast<Manipulator::Event const*>(event)->kind != Manipulator::Released) return;
  auto const& points = m_marker->object()->points();
  if (points.empty()) return;
  // Set silently, since each box would otherwise call onMotionParsChanged by itself, twice with a
  // mix of old and new coordinates. The single call below reads all three back from the boxes, so
  // their range of -999.9 to 999.9 applies.
  QtHelpers::setSilent(m_ofsX, points[0].x());
  QtHelpers::setSilent(m_ofsY, points[0].y());
  QtHelpers::setSilent(m_ofsZ, points[0].z());
  onMotionParsChanged();
}

void ConeBeamSimulationController::onEditorGeometryChanged() {
  if (!m_simulation) return;
  if (m_simulation->p_continuousUpdates.value()) m_simulation->updateProjections(nullptr);
  // Without stored matrices the combos need real presets again. A -1 becomes HalfScan for the
  // geometry and NoMotion for the motion, while a preset already chosen stays.
  if (!m_simulation->geometry().useMatrices) {
    if (m_simulation->p_geometryPreset.value() == -1) m_simulation->p_geometryPreset.setValue(ConeBeamSimulation::HalfScan);
    if (m_simulation->p_motionPreset.value() == -1) m_simulation->p_motionPreset.setValue(ConeBeamSimulation::NoMotion);
  }
  updateGUI();
  if (m_editor) m_editor->updateGUI();
}

void ConeBeamSimulationController::onEditorUseMatrices() {
  if (!m_simulation) return;
  if (m_simulation->geometry().useMatrices) {
    // Matrices take the place of both presets, so each becomes -1, and the frame count follows the
    // list: 200 projection matrices give p_frames 200. With an empty list it becomes 0, and
    // updateGUI leaves the box as it is.
    m_simulation->p_geometryPreset.setValue(static_cast<ConeBeamSimulation::GeometryPreset>(-1));
    m_simulation->p_motionPreset.setValue(static_cast<ConeBeamSimulation::MotionPreset>(-1));
    m_simulation->p_frames.setValue(static_cast<int>(m_simulation->geometry().projectionMatrices.size()));
  }
  updateGUI();
  if (m_editor) m_editor->updateGUI();
}

void ConeBeamSimulationController::onShowGeometry(bool checked) {
  if (!m_visualisation) return;
  m_visualisation->setRenderMode(checked ? ConeBeamDisplayOptions::Trajectory : ConeBeamDisplayOptions::Off);
  m_visualisation->m_renderSource = checked;
  redraw();
}

void ConeBeamSimulationController::onCompute() {
  if (!m_simulation) return;
  ComputeRequest request;
  request.title = "Cone-beam simulation";
  request.runner = m_simulation;
  // The controller can be destroyed while runCompute is at work; the QPointer then turns null. It
  // is tested before any member is touched, and Refused and Gone return just as early.
  QPointer<ConeBeamSimulationController> self(this);
  std::string failure;
  ComputeEnd const end = runCompute(this, m_main, request, &failure);
  if (!self || end == ComputeEnd::Refused || end == ComputeEnd::Gone) return;
  if (end == ComputeEnd::Failed) {
    Log::error(kSimulationCategory, "The simulation failed (status {}); nothing was added.", m_simulation->status());
    showComputeFailure(m_main ? static_cast<QWidget*>(m_main.data()) : static_cast<QWidget*>(this), request.title, failure);
  } else if (end == ComputeEnd::Succeeded) {
    if (m_main) m_main->showStatusMessage(request.title + " done");
    OwningDataList output = m_simulation->takeOutput();
    // This scope owns the set until it moves into the data model. With no main window there is no
    // model to take it, and it is destroyed at the end of the if. After the move only the pointer
    // returned by add may be used.
    if (std::unique_ptr<SharedImageSet> set = output.extractFirstImage(Data::UNKNOWN, Data::XRAY); set && m_main) {
      Data* added = m_main->dataModel().add(std::move(set), std::string(), nullptr);
      if (m_main->display()) m_main->display()->showData(added);
    }
  }
  updateGUI();
  if (m_editor) m_editor->updateGUI();
}

// m_outputSet is a plain pointer to data owned elsewhere, so it has to be dropped before the set
// is deleted. Only the address is compared; the removal of other data leaves it alone.
void ConeBeamSimulationController::onDataDeleting(Data* data) {
  if (data && data == m_outputSet) m_outputSet = nullptr;
}

}  // namespace Tessarin::CT
