/*
 * Drives the registration of X-ray shots with a volume: init() picks or adds views, builds the
 * tabs, nested controllers and buttons, and connects them to the algorithm. Geometry changes from
 * the matrix editor, the nested controllers or an optimisation run go through the algorithm's
 * geometryChanged signal to onGeometryChanged(), which refreshes views and editors. Initialising
 * and computing end with applyMaskDisplay() and sceneChanged. The optimisation dialog is made when
 * first needed and is given the optimiser of level 0. The destructor undoes the setup in a fixed
 * order, because panels, views and nested controllers refer to one another.
 */
#include "gui/XRay2D3DRegistrationAlgorithmController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "Core/Log.h"
#include "Core/Parameter.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/MaskEditorController.h"
#include "Widgets/OptimizationDialog.h"
#include "Widgets/TransformationMatrixWidget.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamDisplayOptions.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamGeometryAlgorithm.h"
#include "geometry/ConeBeamMetadata.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/Gl2D3DRegistrationController.h"
#include "gui/HistoryEntryTableModel.h"
#include "gui/XRay2D3DRegistrationInitializationController.h"
#include "gui/XRay2D3DRegistrationInitializationKeyPointsController.h"
#include "gui/XRay2D3DRegistrationInitializationPointDirectionController.h"
#include "gui/XRay2D3DRegistrationManualInitializationController.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kXRayCategory = "CT.XRay2D3DRegistration.Controller";

using ManualPanel = XRay2D3DRegistrationManualInitializationController;
using PoseInteraction = ManualPanel::ManualInitializationViewInteraction;

// The built-in panels: manual (on the shots' geometry) and point and direction share the point-and-direction
// initialisation; the key-point panel has its own.
std::unique_ptr<XRay2D3DRegistrationAlgorithmController::Panel> builtInPanel(int slot, XRay2D3DRegistrationAlgorithm& a,
                                                                            ImageView2D& view, ViewGroup& group,
                                                                            MainWindowBase& main) {
  // Slot numbers equal the initialisation mode values. Slot 3 has no built-in panel and stays
  // empty until setCustomInitializationController() fills it.
  switch (slot) {
    case 0:
      return std::make_unique<ManualPanel>(a.shotsWithGeomGeom(), nullptr, view, group, *a.initPointDirection(), main);
    case 1:
      return std::make_unique<XRay2D3DRegistrationInitializationPointDirectionController>(nullptr, view, group,
                                                                                         *a.initPointDirection(), main);
    case 2:
      return std::make_unique<XRay2D3DRegistrationInitializationKeyPointsController>(nullptr, view, group,
                                                                                    *a.initKeyPoints(), main);
    default:
      return nullptr;
  }
}

XRay2D3DRegistrationAlgorithmController::ViewInteractionMaker builtInInteraction() {
  return {[](ImageView2D& view, XRay2D3DRegistrationAlgorithm& a, MainWindowBase* main,
             int shot) -> std::unique_ptr<ViewInteraction> {
            // The pose interaction takes the window by reference, so without a window there is
            // none to make.
            if (!main) return nullptr;
            return std::make_unique<PoseInteraction>(view, a, *main, shot);
          },
          [](ViewInteraction& i, int shot) {
            // The result tells the caller whether this was a pose interaction; onMultipleDrrs()
            // uses it to find the right one among a view's interactions.
            auto* pose = dynamic_cast<PoseInteraction*>(&i);
            if (pose) pose->setSisIndex(shot);
            return pose != nullptr;
          }};
}

// One maker shared by all controllers, created on first use. init() reads it, so a replacement
// reaches controllers initialised afterwards.
XRay2D3DRegistrationAlgorithmController::PanelMaker& panelMaker() {
  static XRay2D3DRegistrationAlgorithmController::PanelMaker maker = &builtInPanel;
  return maker;
}
// Also shared, but read again at each switch of the DRR mode, so a replacement can reach
// controllers that are already open.
XRay2D3DRegistrationAlgorithmController::ViewInteractionMaker& interactionMaker() {
  static XRay2D3DRegistrationAlgorithmController::ViewInteractionMaker maker = builtInInteraction();
  return maker;
}

DisplayOptions2d& displayOptions(SharedImageSet& set) { return set.components().getOrCreate<DisplayOptions2d>(); }

void collapse(MainWindowBase* main, AlgorithmController* c) {
  if (!main || !c) return;
  if (DefaultControllerDecorator* frame = main->controllerFrame(c)) frame->setExpanded(false);
}
}  // namespace

void XRay2D3DRegistrationAlgorithmController::setPanelMaker(PanelMaker maker) {
  // An empty maker restores the built-in panels, so the stored one can be called.
  panelMaker() = maker ? std::move(maker) : PanelMaker(&builtInPanel);
}
void XRay2D3DRegistrationAlgorithmController::setViewInteractionMaker(ViewInteractionMaker maker) {
  // `make` alone decides whether the maker counts as empty; `setShotIndex` may be missing, and
  // onMultipleDrrs() tests it before use.
  interactionMaker() = maker.make ? std::move(maker) : builtInInteraction();
}

XRay2D3DRegistrationAlgorithmController::XRay2D3DRegistrationAlgorithmController(XRay2D3DRegistrationAlgorithm* algorithm,
                                                                                 ViewGroup* viewGroup, ImageView2D* view)
    : DefaultAlgorithmController(algorithm, QString(), true, false),
      m_algorithm(algorithm),
      m_view(view),
      m_viewGroup(viewGroup),
      m_historyModel(std::make_unique<internal::HistoryEntryTableModel>(algorithm, nullptr)) {}

Algorithm* XRay2D3DRegistrationAlgorithmController::closedAlgorithm() const { return m_algorithm; }

void XRay2D3DRegistrationAlgorithmController::init() {
  if (!m_algorithm) return;
  XRay2D3DRegistrationAlgorithm& A = *m_algorithm;
  SharedImageSet& shots = A.shots();
  // The panel shows and optimises every level from the start: opening it builds them (creating the algorithm
  // did not).
  A.prepare();

  // 1-3: views.
  if (!m_view && m_disp) {
    // An own view is added when level 0 has its own copy of the shots; otherwise the display's
    // first 2-D view is shared. m_ownView records this, since the destructor may delete an added
    // view but not a shared one or one passed to the constructor.
    if (A.ownedShotsWithGeom(0)) {
      m_view = m_disp->addView2D();
      m_ownView = true;
    } else {
      m_view = m_disp->view2D(0);
    }
  }
  if (!m_viewGroup && m_disp) {
    // The same rule for the 3-D group: an own one is added when the registration works on a volume
    // other than the input volume.
    if (A.registrationVolume() != &A.volume()) {
      m_viewGroup = m_disp->addViewGroup3D();
      m_ownViewGroup = true;
    } else {
      m_viewGroup = m_disp->viewGroup(0);
    }
  }
  if (m_view) {
    m_view->setVisible(true);
    m_view->setVisibleData({&shots});
  }
  shots.components().getOrCreate<ConeBeamDisplayOptions>().renderMode3d = ConeBeamDisplayOptions::Everything;
  if (m_viewGroup) {
    m_viewGroup->setVisibleData({A.registrationVolume(), &shots});
    m_viewGroup->setVisible(true);
    m_viewGroup->view3D()->setVisible(true);
    for (int i = 0; i < 3; ++i) m_viewGroup->viewMPR(i)->setVisible(true);
  }
  // The display's first group gives way to the added one, so the two are not shown side by side.
  if (m_ownViewGroup && m_disp && m_disp->viewGroup(0)) {
    ViewGroup* first = m_disp->viewGroup(0);
    first->view3D()->setVisible(false);
    for (int i = 0; i < 3; ++i) first->viewMPR(i)->setVisible(false);
  }
  if (m_ownView && m_disp && m_disp->view2D(0)) m_disp->view2D(0)->setVisible(false);

  // 4-5: scene signal, tabs and the initialisation page.
  sceneChanged.connect(this, [this] { onSceneChanged(); });
  m_tabs = new QTabWidget(this);
  // Made without a parent; addTab() below gives it to the tab widget, which then deletes it.
  m_initPage = new QWidget;
  auto* pageLayout = new QVBoxLayout(m_initPage);
  m_modeSelector = new QComboBox(m_initPage);
  m_modeSelector->setObjectName("initializationMode");
  pageLayout->addWidget(m_modeSelector);
  m_tabs->addTab(m_initPage, tr("Initialization"));

  // 6: panels.
  int const mode = A.p_initializationMode;
  // The maker takes views and window by reference, so without one of them the slots stay empty and
  // the page has no panels.
  if (panelMaker() && m_view && m_viewGroup && m_main)
    for (int slot = 0; slot < 3; ++slot) m_panels[std::size_t(slot)] = panelMaker()(slot, A, *m_view, *m_viewGroup, *m_main);
  for (int slot = 0; slot < 4; ++slot)
    if (Panel* p = m_panels[std::size_t(slot)].get()) {
      pageLayout->addWidget(p);
      p->setVisible(slot == mode);
      p->setAnnotationsVisible(slot == mode);
    }

  // 7: selector items, index = mode value.
  m_modeSelector->addItem(tr("Manual registration"));
  // An empty slot gets an entry too, or later entries would move up and onModeChanged() would
  // store the wrong mode. Without panels the entries after the first read "1", "2" and "Custom".
  for (int slot = 1; slot < 4; ++slot) {
    Panel* p = m_panels[std::size_t(slot)].get();
    m_modeSelector->addItem(p ? QString::fromStdString(p->name()) : slot == 3 ? QString("Custom") : QString::number(slot));
  }
  // Set before the connection is made, so onModeChanged() does not run; the loop above has already
  // shown the right panel.
  m_modeSelector->setCurrentIndex(mode);
  connect(m_modeSelector, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int i) { onModeChanged(i); });

  // 8-9: tabs in place; existing annotations ask for key points.
  layout()->addWidget(m_tabs);
  if (m_main) {
    AnnotationModel& am = m_main->annotationModel();
    if (!am.getAnnotations(&shots, true).empty() || !am.getAnnotations(A.registrationVolume(), true).empty()) {
      A.p_initializationMode = XRay2D3DRegistrationAlgorithm::KeyPoints;
      // The connection exists by now, so a changed index runs onModeChanged(), which swaps the
      // visible panel and its annotations.
      m_modeSelector->setCurrentIndex(XRay2D3DRegistrationAlgorithm::KeyPoints);
    }
  }

  // 10: the iso-matrix editor.
  ConeBeamGeometry& G = A.shotsWithGeomGeom();
  m_matrixWidget = new TransformationMatrixWidget(G.isoMatrix(), this, 0, "World", "CB Geometry", 3, 255);
  m_matrixWidget->setShownConvention(1);
  // Edits in the widget go to onMatrixChanged(); changes from elsewhere come back through
  // onGeometryChanged().
  m_matrixWidget->matrixChanged.connect(this, [this](Eigen::Matrix4d const& m) { onMatrixChanged(m); });
  m_matrixWidget->setMatrix(G.isoMatrix());
  m_tabs->addTab(m_matrixWidget, tr("Edit X-Ray Geometry"));

  // 11: history.
  m_historyView = new QTableView;
  m_historyView->setObjectName("history");
  m_historyView->setModel(m_historyModel.get());
  m_historyView->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  m_historyView->setSelectionBehavior(QAbstractItemView::SelectItems);
  m_historyView->setSelectionMode(QAbstractItemView::SingleSelection);
  // Connected after setModel(), because setting a model gives the view a new selection model and a
  // connection to the former one would be lost on it.
  connect(m_historyView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](QItemSelection const& selected, QItemSelection const&) {
            QModelIndexList const idx = selected.indexes();
            // Clearing the selection also arrives here, with no index, and must not load an entry.
            if (idx.size() != 1) return;
            int const row = idx.front().row();
            auto const& history = m_algorithm->history();
            // The row is checked against the history as it is now, and the entry is loaded by its
            // id, not by its row.
            if (row >= 0 && row < int(history.size())) m_algorithm->loadHistory(history[std::size_t(row)].p_id.value());
          });
  m_tabs->addTab(m_historyView, tr("History"));
  A.historyChanged.connect(this, [this] { m_historyModel->update(); });

  // 12-13: buttons around the base's parameter panel and compute button.
  m_initializeButton = new QPushButton(tr("(Re-) Initialize Registration"), m_initPage);
  m_initializeButton->setObjectName("initialize");
  pageLayout->addWidget(m_initializeButton);
  // Called in the middle of the setup because the layout fills from top to bottom: the tabs stand
  // above what the base adds, the buttons below it.
  DefaultAlgorithmController::init();
  m_finalizeButton = new QPushButton(tr("Finalize registration (redundant after Compute)"), this);
  m_finalizeButton->setObjectName("finalize");
  layout()->addWidget(m_finalizeButton);
  auto* row = new QHBoxLayout;
  m_showMasksButton = new QPushButton(tr("Toggle show masks"), this);
  m_showMasksButton->setObjectName("showMasks");
  m_showMasksButton->setCheckable(true);
  row->addWidget(m_showMasksButton);
  layout()->addLayout(row);
  m_multipleDrrButton = new QPushButton(tr("One DRR per shot"), this);
  m_multipleDrrButton->setObjectName("multipleDrrs");
  m_multipleDrrButton->setCheckable(true);
  layout()->addWidget(m_multipleDrrButton);
  m_advancedBox = new QCheckBox(tr("Show advanced optimization parameters for resolution level"), this);
  m_advancedBox->setObjectName("advanced");
  layout()->addWidget(m_advancedBox);

  // 14: the shots' geometry editor, ours; the main window only shows it.
  if (ConeBeamGeometryAlgorithm* ga = A.geometryAlgorithm()) {
    AlgorithmController* c = FactoryRegistry::get().createAlgorithmController(ga);
    // The factory's controller belongs to the caller: one of the expected class is kept in the
    // member, another is deleted here. The DRR controller below follows the same rule.
    if (auto* editor = dynamic_cast<ConeBeamGeometryController*>(c)) {
      m_geometryEditor.reset(editor);
      if (m_main) m_main->addNestedController(editor);
      else editor->init();
      collapse(m_main, editor);
    } else {
      delete c;
    }
  }
  if (!m_geometryEditor) Log::error(kXRayCategory, "Could not create nested cone beam display controller");

  // 15: the DRR registration controller of level 0 and the pose interaction of its views.
  if (Gl2D3DRegistration* level0 = A.nestedRegAlg(0)) {
    AlgorithmController* c = FactoryRegistry::get().createAlgorithmController(level0);
    if (auto* nested = dynamic_cast<Gl2D3DRegistrationController*>(c)) {
      m_nestedController.reset(nested);
      nested->setAddAlgorithmToHistory(false);
      if (m_main) m_main->addNestedController(nested);
      else nested->init();
      collapse(m_main, nested);
      // Comes after the nested controller has been handed over or initialised, because it asks
      // that controller for its views.
      installViewInteractions();
    } else {
      delete c;
    }
  }

  // 16: the mask editor.
  if (MaskEditor* me = A.maskEditor()) {
    AlgorithmController* c = FactoryRegistry::get().createAlgorithmController(me);
    auto* mc = dynamic_cast<MaskEditorController*>(c);
    // Unlike the two controllers above, the mask controller has a fallback: a missing or
    // unexpected one is replaced by a plain MaskEditorController, so an existing mask editor gets
    // a controller in either case.
    if (!mc) {
      delete c;
      mc = new MaskEditorController(me);
    }
    m_maskController.reset(mc);
    mc->setAddAlgorithmToHistory(false);
    if (m_main) m_main->addNestedController(mc);
    else mc->init();
    collapse(m_main, mc);
  }

  // 17: reactions.
  A.masksChanged.connect(this, [this] {
    // selectionChanged() may touch the masks; with the signal blocked this handler cannot call
    // itself through it.
    SignalBlocker block(m_algorithm->masksChanged);
    if (m_maskController) m_maskController->selectionChanged();
  });
  // Computing needs an initialised registration, so the button follows p_initialized. It is called
  // once for the present state and then on each change of the value.
  auto computeEnabled = [this] {
    if (m_computeButton) m_computeButton->setEnabled(m_algorithm->p_initialized.value());
  };
  computeEnabled();
  A.p_initialized.signalValueChanged.connect(this, computeEnabled);
  connect(m_initializeButton, &QPushButton::clicked, this, [this] { onInitialize(); });
  connect(m_finalizeButton, &QPushButton::clicked, this, [this] { m_algorithm->finalizeRegistration(); });
  // `clicked` comes from the user or from click(), not from setChecked(); onCompute() relies on
  // this when it unticks the button without running onShowMasks().
  connect(m_showMasksButton, &QPushButton::clicked, this, [this](bool on) { onShowMasks(on); });
  // Must be connected before the end of init(), where click() is used to tick the button and run
  // onMultipleDrrs() in one step if level 0 already uses several DRRs.
  connect(m_multipleDrrButton, &QPushButton::clicked, this, [this](bool on) { onMultipleDrrs(on); });
  connect(m_advancedBox, &QCheckBox::clicked, this, [this](bool on) { onAdvanced(on); });
  if (m_main) m_main->dataAboutToBeRemoved.connect(this, [this](Data* d) { dataRemoved(d); });

  // 18-19.
  if (m_geometryEditor && m_main) m_main->showAlgorithm(A.geometryAlgorithm());
  // The geometry algorithm and level 0 get the registration's own progress object, so their work
  // is reported in the same place.
  if (A.geometryAlgorithm()) A.geometryAlgorithm()->setProgress(A.progress());
  if (A.nestedRegAlg(0)) A.nestedRegAlg(0)->setProgress(A.progress());
  collapse(m_main, m_geometryEditor.get());
  // Edits in the nested controllers are passed on as the algorithm's own signal, so a single
  // handler, onGeometryChanged(), refreshes the panel whichever editor was used.
  if (m_geometryEditor) m_geometryEditor->geometryChanged.connect(this, [this] { m_algorithm->geometryChanged.emitSignal(); });
  if (m_nestedController)
    m_nestedController->geometryChanged.connect(this, [this] { m_algorithm->geometryChanged.emitSignal(); });
  // These two connections are kept in members so the destructor can cut them early, ahead of
  // disconnectAll().
  m_geometryConnection = A.geometryChanged.connect(this, [this] { onGeometryChanged(); });
  m_resolutionConnection = A.resolutionLevelChanged.connect(this, [this](int l) { onResolutionLevelChanged(l); });

  // 20-21.
  if (A.nestedRegAlg(0) && A.nestedRegAlg(0)->p_multipleDRRs) m_multipleDrrButton->click();
  onSceneChanged();
  applyMaskDisplay();
}

// Gives the nested controller's views a pose interaction for moving the registration. A single
// view gets shot index -1, several views get their position: three views get 0, 1 and 2.
void XRay2D3DRegistrationAlgorithmController::installViewInteractions() {
  auto const& maker = interactionMaker();
  if (!maker.make || !m_nestedController) return;
  std::vector<ImageView2D*> const views = m_nestedController->views();
  for (std::size_t i = 0; i < views.size(); ++i)
    if (views[i])
      views[i]->addInteraction(maker.make(*views[i], *m_algorithm, m_main, views.size() == 1 ? -1 : int(i)), 0);
}

XRay2D3DRegistrationAlgorithmController::~XRay2D3DRegistrationAlgorithmController() {
  XRay2D3DRegistrationAlgorithm* A = m_algorithm;
  // 1-2.
  if (m_main) {
    // Taken out of the window while they are still alive; they are deleted further down, after the
    // views. The geometry editor follows just before its own deletion.
    m_main->removeNestedController(m_nestedController.get());
    m_main->removeNestedController(m_maskController.get());
  }
  // Deleting null does nothing, which covers a dialog that was never made.
  delete m_optimizationDialog.data();
  // 3.
  std::optional<SignalBlocker> geometryBlocked;
  if (A) geometryBlocked.emplace(A->geometryChanged);
  if (m_resolutionConnection) m_resolutionConnection->disconnect();
  if (m_geometryConnection) m_geometryConnection->disconnect();
  // 4.
  std::vector<SharedImageSet*> hidden;
  if (A) {
    if (A->registrationVolume() != &A->volume()) hidden.push_back(A->registrationVolume());
    for (int l = 0; l < A->numLevels(); ++l)
      if (SharedImageSet* s = A->ownedShotsWithGeom(l)) hidden.push_back(s);
  }
  for (SharedImageSet* s : hidden) {
    if (m_disp) m_disp->hideData(s);
    if (m_ownView && m_view) {
      auto shown = m_view->visibleData();
      std::erase(shown, s);
      m_view->setVisibleData(shown);
    }
  }
  // 5.
  for (auto& p : m_panels) p.reset();
  // 6-7.
  if (m_ownView && m_view) {
    // The panels are gone by this point; they were given references to this view and the group, so
    // they had to go first. The view is then emptied, taken out of the display and deleted, in
    // that order.
    m_view->setVisibleData({});
    if (m_disp) m_disp->removeView2D(m_view);
    delete m_view;
    m_view = nullptr;
  }
  // Just a group added by init() is deleted; a shared one or one passed in stays with its owner.
  if (m_ownViewGroup && m_viewGroup) {
    m_viewGroup->setVisibleData({});
    if (m_disp) m_disp->removeViewGroup(m_viewGroup);
    delete m_viewGroup;
    m_viewGroup = nullptr;
  }
  // 8.
  if (m_main && m_geometryEditor) m_main->removeNestedController(m_geometryEditor.get());
  // Nested controllers are deleted after they have left the window, which does not own them.
  m_geometryEditor.reset();
  m_nestedController.reset();
  m_maskController.reset();
  // 9.
  geometryBlocked.reset();
  // Cut before the history model goes, because the historyChanged handler uses the model without a
  // null test.
  disconnectAll();
  m_historyView = nullptr;
  m_historyModel.reset();
}

void XRay2D3DRegistrationAlgorithmController::onSceneChanged() {
  if (!m_algorithm) return;
  // If the algorithm's mode differs from the selector, this runs onModeChanged(), which writes the
  // same mode back, so the two agree afterwards.
  if (m_modeSelector) m_modeSelector->setCurrentIndex(m_algorithm->p_initializationMode);
  for (auto& p : m_panels)
    if (p) p->onSceneChanged();
  if (m_maskController) m_maskController->selectionChanged();
  if (m_disp) m_disp->update();
}

void XRay2D3DRegistrationAlgorithmController::onModeChanged(int index) {
  // Shows the chosen panel with its annotations and hides the others. A combo box without a
  // selection reports -1: then the panels are hidden and the stored mode stays as it is.
  for (int slot = 0; slot < 4; ++slot)
    if (Panel* p = m_panels[std::size_t(slot)].get()) {
      p->setVisible(slot == index);
      p->setAnnotationsVisible(slot == index);
    }
  if (index >= 0 && index < 4)
    m_algorithm->p_initializationMode = static_cast<XRay2D3DRegistrationAlgorithm::InitializationMode>(index);
}

void XRay2D3DRegistrationAlgorithmController::onMatrixChanged(Eigen::Matrix4d const& m) {
  // Stored before the signal goes out, because onGeometryChanged() reads the matrix back from the
  // geometry into the widget.
  m_algorithm->shotsWithGeomGeom().setIsoMatrix(m);
  m_algorithm->geometryChanged.emitSignal();
}

// Initialises when the algorithm is ready and, on success, lets the current mode's panel do its
// follow-up work. A refused or failed attempt still refreshes masks and scene.
void XRay2D3DRegistrationAlgorithmController::onInitialize() {
  if (m_maskController) m_maskController->selectionChanged();
  if (m_disp) m_disp->update();
  // Not ready: the driver is not asked to initialise from incomplete input.
  if (!m_algorithm->canInitialize()) Log::warn(kXRayCategory, "Algorithm not ready for initialization");
  else if (m_algorithm->initialize())
    if (Panel* p = panel(m_algorithm->p_initializationMode)) p->afterInitialization();
  applyMaskDisplay();
  sceneChanged.emitSignal();
}

void XRay2D3DRegistrationAlgorithmController::onShowMasks(bool checked) {
  // Remembered in a member, because applyMaskDisplay() also runs after changes that have nothing
  // to do with this button.
  m_showMasks = checked;
  applyMaskDisplay();
  sceneChanged.emitSignal();
}

// Switches between one DRR for the whole registration and one per shot, and brings the pose
// interactions of the views into line with it.
void XRay2D3DRegistrationAlgorithmController::onMultipleDrrs(bool checked) {
  if (m_nestedController) {
    m_nestedController->setMultipleDRRs(checked);
    m_nestedController->selectionChanged();
    auto const& maker = interactionMaker();
    // Fetched after the switch, so the number of views that decides the shot index is the current
    // one.
    std::vector<ImageView2D*> const views = m_nestedController->views();
    for (std::size_t i = 0; i < views.size(); ++i) {
      ImageView2D* v = views[i];
      if (!v) continue;
      // The same numbering as in installViewInteractions(): -1 for a single view, else the view's
      // position.
      int const k = views.size() == 1 ? -1 : int(i);
      // The last pose interaction of the view takes the index; a view without one gets a new one.
      bool reindexed = false;
      // Searched from the back, stopping at the first interaction that accepts the index. With
      // pan, pose and zoom held in this order, zoom declines, pose takes the index and pan is not
      // asked. Reusing it avoids a second pose interaction on the same view.
      std::vector<ViewInteraction*> const held = v->interactions();
      if (maker.setShotIndex)
        for (auto it = held.rbegin(); it != held.rend() && !reindexed; ++it) reindexed = maker.setShotIndex(**it, k);
      if (!reindexed && maker.make) v->addInteraction(maker.make(*v, *m_algorithm, m_main, k), 0);
      v->requestUpdate();
    }
  }
  // The switch can bring in DRR images that do not have the current masking mode yet.
  applyMaskDisplay();
}

// Writes the current mask setting to the shots and DRRs of the resolution levels and to the weight
// images. It sets state and does not toggle, so it can be called again at will.
void XRay2D3DRegistrationAlgorithmController::applyMaskDisplay() {
  int const mode = m_showMasks ? 1 : 0;
  int const L = m_algorithm->p_numResolutionLevels;
  for (int l = 0; l < L; ++l) {
    Gl2D3DRegistration* r = m_algorithm->nestedRegAlg(l);
    if (!r) continue;
    if (r->shots()) displayOptions(*r->shots()).setMaskingMode(mode);
    // Index -1 is asked for as well as the shots: with three shots the loop tries -1, 0, 1 and 2.
    // Without shots n is 0 and just -1 is tried. Images that do not exist are skipped.
    int const n = r->shots() ? r->shots()->size() : 0;
    for (int j = -1; j < n; ++j)
      if (SharedImageSet* d = r->drr(j)) displayOptions(*d).setMaskingMode(mode);
  }
  if (m_nestedController)
    for (int j = 0; j < m_nestedController->weightImageCount(); ++j)
      if (SharedImageSet* w = m_nestedController->weightImage(j)) displayOptions(*w).setMaskingMode(mode);
}

// Common end point of geometry changes: the DRR controller is told first, then its views are
// redrawn, and after that the editor, matrix widget and panels take over the new values.
void XRay2D3DRegistrationAlgorithmController::onGeometryChanged() {
  if (m_nestedController) {
    m_nestedController->onGeometryChanged();
    for (ImageView2D* v : m_nestedController->views())
      if (v) v->requestUpdate();
  }
  if (m_geometryEditor) m_geometryEditor->updateGUI();
  if (m_matrixWidget) m_matrixWidget->setMatrix(m_algorithm->shotsWithGeomGeom().isoMatrix());
  onSceneChanged();
}

void XRay2D3DRegistrationAlgorithmController::updatePropertiesWidget() {
  if (!m_propertiesWidget || !m_algorithm) return;
  Properties p;
  // Starts from the algorithm's full configuration and removes what does not belong in the
  // parameter panel: the per-shot blocks, the nested registration, the history, the volume and the
  // current history entry. With two shots the blocks "Shot0" and "Shot1" go.
  m_algorithm->configuration(&p);
  for (int i = 0; i < m_algorithm->numShots(); ++i)
    if (Properties const* b = p.subProperties("Shot" + std::to_string(i))) p.deleteSubProperty(b);
  for (char const* block : {"NestedGl2D3DRegistration", "History", "Volume"})
    if (Properties const* b = p.subProperties(block)) p.deleteSubProperty(b);
  p.removeParam("currentHistoryEntry");
  // Runs on the reduced set, after the removals, so the widget is given types for what it will
  // show.
  declareParameterTypes(p);
  m_propertiesWidget->setConfiguration(p);
  if (m_disp) m_disp->update();
}

void XRay2D3DRegistrationAlgorithmController::onAlgorithmParametersChanged() {
  // Deferred to the event loop, so the widget is not rebuilt while the change is still being
  // processed. With `this` as context the call is dropped if the controller is deleted first.
  QTimer::singleShot(0, this, [this] { updatePropertiesWidget(); });
}

void XRay2D3DRegistrationAlgorithmController::onParameterChanged(std::string const& name) {
  DefaultAlgorithmController::onParameterChanged(name);
}

// Takes over the panel for slot 3 and replaces an earlier one. A call before init() is refused
// with an error; the panel has not been moved from then and stays with the caller.
void XRay2D3DRegistrationAlgorithmController::setCustomInitializationController(std::unique_ptr<Panel>&& panel) {
  if (!panel) {
    Log::error(kXRayCategory, "Passed nullptr as custom controller");
    return;
  }
  if (m_panels[3]) {
    m_panels[3]->setVisible(false);
    m_panels[3].reset();
  }
  if (!m_initPage) {
    Log::error(kXRayCategory, "init() needs to be called before setting a custom ini controller");
    return;
  }
  m_panels[3] = std::move(panel);
  // Position 1 is directly below the mode selector, which init() put at position 0.
  if (auto* box = dynamic_cast<QVBoxLayout*>(m_initPage->layout())) box->insertWidget(1, m_panels[3].get());
  else Log::error(kXRayCategory, "Expected QVBoxLayout but did not find one");
  // Shown at once if the custom mode is already chosen; otherwise onModeChanged() shows it later.
  m_panels[3]->setVisible(m_algorithm->p_initializationMode == XRay2D3DRegistrationAlgorithm::Custom);
}

// Closes the algorithm when the shots or its separate registration volume are removed from the
// program. Other data is ignored, including an input volume that is used directly.
void XRay2D3DRegistrationAlgorithmController::dataRemoved(Data* data) {
  if (!data || !m_algorithm) return;
  bool const ours = data == &m_algorithm->shots() ||
                    (m_algorithm->registrationVolume() != &m_algorithm->volume() && data == m_algorithm->registrationVolume());
  if (!ours) return;
  // The nested controllers go now, not with the delayed close, because they work on the data that
  // is about to disappear.
  if (m_main) {
    m_main->removeNestedController(m_geometryEditor.get());
    m_main->removeNestedController(m_nestedController.get());
    m_main->removeNestedController(m_maskController.get());
  }
  m_geometryEditor.reset();
  m_nestedController.reset();
  m_maskController.reset();
  // The data goes right after this call and the close waits for the event loop: no view may paint it meanwhile.
  if (m_view) {
    auto shown = m_view->visibleData();
    // Compares addresses alone; the image set itself is not accessed.
    std::erase_if(shown, [data](SharedImageSet* s) { return s == data; });
    m_view->setVisibleData(shown);
  }
  if (m_viewGroup) {
    auto shown = m_viewGroup->visibleData();
    std::erase(shown, data);
    m_viewGroup->setVisibleData(shown);
  }
  if (m_disp) m_disp->hideData(data);
  // Closing deletes this controller: from the event loop, and not at all once the controller is gone.
  QPointer<MainWindowBase> main(m_main);
  Algorithm* a = closedAlgorithm();
  QTimer::singleShot(0, this, [main, a] {
    if (main) main->closeAlgorithm(a);
  });
}

// --- optimisation ------------------------------------------------------------------------------------

void XRay2D3DRegistrationAlgorithmController::fillDialogParameters() {
  OptimizationDialog* dialog = optimizationDialog();
  Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0);
  // Leaves before the mode is remembered, so a later call can still add the rows once level 0
  // exists.
  if (!dialog || !level0) return;
  int const mode = level0->p_parameterMode;
  // The rows are made once per parameter mode, not again on every level change.
  if (m_dialogParameterMode == mode) return;
  m_dialogParameterMode = mode;
  // Modes from 2 upwards optimise the parameters of the cone-beam geometry, one row each with the
  // name the geometry gives it; lower modes use the rigid parameters.
  if (mode >= 2) {
    for (int i = 0; i < ConeBeamGeometry::numPars(); ++i)
      dialog->addParameter(QString::fromStdString(ConeBeamGeometry::parName(i)), i == 0, true);
  } else {
    dialog->addRigidParameters(true);
  }
}

// Points the nested controller and the dialog at a level. It also serves as the place where the
// dialog is created, so onCompute() and onAdvanced() call it when there is none yet.
void XRay2D3DRegistrationAlgorithmController::onResolutionLevelChanged(int level) {
  int const L = m_algorithm->p_numResolutionLevels;
  // A level outside the driver's levels changes nothing (a negative one would index before the first).
  if (level < 0 || L < 0 || level >= L) return;
  Gl2D3DRegistration* R = m_algorithm->nestedRegAlg(level);
  // Display and optimisation are switched to the level together, so what is shown is what will be
  // optimised.
  if (m_nestedController && R) {
    m_nestedController->setRegDRR(*R);
    m_nestedController->setRegOptimize(*R);
    m_nestedController->selectionChanged();
  }
  // Made once and then reused for later levels, so its signals are connected a single time.
  if (!m_optimizationDialog) {
    m_optimizationDialog = new OptimizationDialog(m_main);
    m_optimizationDialog->setAlwaysUpdateGUI(true);
    m_optimizationDialog->signalRun.connect(this, [this] { onOptDialogRun(); });
    m_optimizationDialog->signalSelectResult.connect(this, [this](int k) {
      if (OptimizationDialog* d = optimizationDialog()) d->evaluateStudyResult(k);
    });
  }
  fillDialogParameters();
  // The dialog is given the optimiser of level 0 whichever level is current. If level 0 has none,
  // a default one is installed first, so the dialog has something to edit.
  if (Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0)) {
    if (!level0->hasOptimizer()) level0->setOptimizer(level0->newDefaultOptimizer());
    m_optimizationDialog->setOptimizer(level0->optimizer());
  }
}

void XRay2D3DRegistrationAlgorithmController::onOptDialogRun() {
  int const l = m_algorithm->p_currentResolutionLevel, L = m_algorithm->p_numResolutionLevels;
  // With three levels the valid values are 0, 1 and 2; another one ends the run before a level is
  // looked up.
  if (l >= L || L < 0 || l < 0) {
    Log::error(kXRayCategory, "Invalid resolution configuration");
    return;
  }
  if (OptimizationDialog* d = optimizationDialog()) d->createOptimizer(false);
  Gl2D3DRegistration* R = m_algorithm->nestedRegAlg(l);
  if (!R) return;
  // DRRs are restricted to the mask for the run and set back to full below, before they are
  // rendered for display.
  R->p_drrMode = Gl2D3DRegistration::Masked;
  if (m_nestedController) m_nestedController->setRegOptimize(*R);
  // Behind the progress dialog, as Compute is: the level's run has its Cancel, and a cancelled or failed run
  // gets the geometry the level declares it writes back (the shots' at level 0, the level's copy above).
  QPointer<XRay2D3DRegistrationAlgorithmController> self(this);
  ComputeEnd const end = runCompute(R, [R] { R->compute(); });
  // The controller can be deleted while the run is going on. `self` is null then, and no member
  // may be touched after that.
  if (end == ComputeEnd::Gone || !self) return;
  // Only a finished run reaches the shots; the DRRs are rendered again either way, from what stays.
  if (end == ComputeEnd::Succeeded) m_algorithm->saveOptimizationResult();
  // The refresh below shows the similarity: a cancel's or failure's line must stay in the status bar.
  QString const ended = end != ComputeEnd::Succeeded && m_main ? m_main->statusBar()->currentMessage() : QString();
  R->p_drrMode = Gl2D3DRegistration::Full;
  // Renders one DRR for each shot, or the single common one, which has index -1.
  if (R->p_multipleDRRs) {
    for (int i = 0; R->shots() && i < R->shots()->size(); ++i) R->computeDrr(i);
  } else {
    R->computeDrr(-1);
  }
  // Reaches onGeometryChanged(), which shows the saved or restored geometry.
  m_algorithm->geometryChanged.emitSignal();
  // Empty after a successful run, so the message left by the refresh stays.
  if (!ended.isEmpty() && m_main) m_main->showStatusMessage(ended.toStdString(), 0);
}

// Runs the whole registration: the dialog's settings become level 0's optimiser, the base class
// does the run, and the panel is then brought up to date.
void XRay2D3DRegistrationAlgorithmController::onCompute() {
  if (m_disp) m_disp->update();
  // The dialog supplies the optimiser, so it is created here if it was never opened. An invalid
  // current level creates none, hence the test below.
  if (!m_optimizationDialog) onResolutionLevelChanged(m_algorithm->p_currentResolutionLevel);
  if (OptimizationDialog* d = optimizationDialog())
    if (Gl2D3DRegistration* level0 = m_algorithm->nestedRegAlg(0))
      if (auto opt = d->createOptimizer(true)) level0->setOptimizer(opt);
  // Comes after the new optimiser has been set, since the run is to use it. If the dialog returned
  // none, level 0 keeps the one it had.
  DefaultAlgorithmController::onCompute();
  if (m_geometryEditor) m_geometryEditor->updateGUI();
  // Masks are hidden after a compute, on the DRRs and weights as on the shots, and the button shows it.
  m_showMasks = false;
  applyMaskDisplay();
  if (m_showMasksButton) m_showMasksButton->setChecked(false);
  sceneChanged.emitSignal();
}

std::function<void()> XRay2D3DRegistrationAlgorithmController::keepWrittenState() {
  // The geometries go back with what the driver declares it writes; its own state is this controller's.
  if (!m_algorithm) return {};
  XRay2D3DRegistrationAlgorithm* A = m_algorithm;
  // Captured by value now, before the run can change it. If the registration was initialised and
  // the run is cancelled, the returned function sets the flag back to true, and the compute button
  // follows through its connection to p_initialized.
  bool const initialized = A->p_initialized;
  QPointer<XRay2D3DRegistrationAlgorithmController> self(this);
  return [self, A, initialized] {
    // `self` is tested first: if the controller is gone, or now serves another algorithm, the
    // stored pointer is not used.
    if (!self || self->m_algorithm != A) return;
    A->p_initialized = initialized;
    // Sent after the flag is restored, so the refresh it starts sees the earlier state.
    A->geometryChanged.emitSignal();
  };
}

void XRay2D3DRegistrationAlgorithmController::onAdvanced(bool checked) {
  // The first tick may come before a level change has made the dialog, so it is made here and then
  // shown or hidden with the box.
  if (!m_optimizationDialog) onResolutionLevelChanged(m_algorithm->p_currentResolutionLevel);
  if (OptimizationDialog* d = optimizationDialog()) d->setVisible(checked);
}

}  // namespace Tessarin::CT
