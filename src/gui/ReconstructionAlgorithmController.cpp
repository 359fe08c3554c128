/*
 * Keeps the on-screen boxes and the reconstruction algorithm's geometry in step in both
 * directions, and feeds the cost plot from the current solver. Dragging a box goes through its
 * change signal and fromBox into the algorithm's descriptor; a geometry change in the algorithm
 * comes back through the refresh methods, with the volume box's signal blocked. Init hands the
 * output volume to the data model, then creates the boxes, the plot and the connections that use
 * them. hookUpCostPlot runs again whenever the solver may have changed, and once more before a run
 * if the solver differs from the one hooked up.
 */
#include "gui/ReconstructionAlgorithmController.h"

#include <QCheckBox>
#include <QVBoxLayout>

#include "GL/GlView.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/PlotView.h"
#include "Widgets/Views.h"
#include "gui/GlProjectiveObject.h"
#include "reconstruction/OptimizationProblem.h"
#include "reconstruction/ReconstructionAlgorithm.h"
#include "reconstruction/Solver.h"
#include "reconstruction/handlers/LoggingHandler.h"

namespace Tessarin::CT {

namespace {
Eigen::Vector4d const kYellow(1, 1, 0, 1);
Eigen::Vector4d const kWhite(1, 1, 1, 1);

std::unique_ptr<ReconstructionAlgorithmController::Box> makeBox() {
  auto* box = new GlBox;
  return std::make_unique<ReconstructionAlgorithmController::Box>(box, new BoxAnnotationManipulator(*box), true);
}

/// A descriptor with the voxel counts of `d`, spacing = box size / count and a pure translation to the box centre.
ImageDescriptorWorld fromBox(ImageDescriptorWorld const& d, GlBox const& box) {
  // The copy keeps the voxel counts. A box 200 wide over 400 voxels gives a spacing of 0.5; an
  // axis with no voxels keeps its old spacing, which avoids a division by zero.
  ImageDescriptorWorld out(d);
  Eigen::Vector3d spacing = d.spacing();
  for (int k = 0; k < 3; ++k)
    if (d.size()[k] > 0) spacing[k] = box.size()[k] / d.size()[k];
  out.setSpacing(spacing);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = box.center();
  out.setMatrixToWorld(m);
  return out;
}
}  // namespace

ReconstructionAlgorithmController::ReconstructionAlgorithmController(ReconstructionAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, QString(), true, false), m_algorithm(algorithm) {
  if (!m_algorithm) return;
  // The preset must not reach this controller's own parameter handler.
  SignalBlocker block(m_algorithm->signalParametersChanged);
  // Only the problem is tested, so a solver chosen without a problem is replaced too. The solver
  // is set last because a new problem can make the algorithm pick another one.
  if (m_algorithm->p_problem.value() == "none") {
    m_algorithm->p_problem.setValue("LeastSquaresProblem");
    m_algorithm->p_solver.setValue("FDK");
  }
}

ReconstructionAlgorithmController::~ReconstructionAlgorithmController() {
  // Disconnected first, so that no late cost value reaches the plot while it is being taken down.
  if (m_costConnection) m_costConnection->disconnect();
  if (m_disp) {
    if (ViewGroup* g = m_disp->viewGroup(0)) {
      if (m_volumeBox) g->removeObject(m_volumeBox->object());
      if (m_regionBox) g->removeObject(m_regionBox->object());
    }
    if (ImageView2D* v = m_disp->view2D(0); v && m_projective) v->removeObject(m_projective.get());
    if (m_costPlot) m_disp->removeView(m_costPlot.get());
  }
  m_costPlot.reset();
  // The projective object was built on a reference to the volume box's object, so it goes before
  // that box.
  m_projective.reset();
  m_regionBox.reset();
  m_volumeBox.reset();
}

void ReconstructionAlgorithmController::init() {
  DefaultAlgorithmController::init();
  if (!m_algorithm) return;
  if (m_main) {
    // The output is taken only when a main window can receive it; otherwise it stays with the
    // algorithm.
    OwningDataList out = m_algorithm->takeOutput();
    if (std::unique_ptr<Data> volume = out.extractFirst(0)) {
      // Named, so that the data panel and a script can tell it from the projections.
      std::string const name = volume->name().empty() ? "reconstruction" : volume->name();
      // The model takes ownership here, so the name had to be copied before the move, and later
      // steps use the returned pointer.
      Data* added = m_main->dataModel().add(std::move(volume), name);
      // Shown from the start, but a result only once computed: until then it holds the grid's pixels.
      m_main->setPendingOutput(added, m_algorithm);
      if (m_disp) m_disp->showData(added);
    }
  }
  m_volumeBox = makeBox();
  m_projective = std::make_unique<GlProjectiveObject>(*m_volumeBox->object(), m_algorithm->measurements());
  m_regionBox = makeBox();
  m_volumeBox->manipulator()->setAdjustToViewAxis(false);
  if (m_disp) {
    if (ImageView2D* v = m_disp->view2D(0)) v->addObject(m_projective.get());
    if (ViewGroup* g = m_disp->viewGroup(0)) g->addObject(m_volumeBox->object());
    m_disp->showMPRViews(true);
    m_disp->show3DView(true);
  }
  m_regionBox->object()->setVisible(false);
  if (m_disp)
    if (ViewGroup* g = m_disp->viewGroup(0)) g->addObject(m_regionBox->object());
  m_volumeBox->signalChanged.connect(this, [this] { onVolumeBoxChanged(); });
  m_regionBox->signalChanged.connect(this, [this] { onRegionBoxChanged(); });

  // A repeated init keeps the existing plot, which may already be part of the display.
  if (!m_costPlot) {
    auto plot = std::make_unique<GlPlotView>();
    plot->setXLabel("iterations");
    plot->setYLabel("cost function");
    plot->setGrid(true, false, true, true);
    plot->setLogarithmicAxes(GlPlotView::LogXY, false);
    m_costPlot = std::make_unique<PlotView>(std::move(plot), nullptr, false);
    m_costPlot->setObjectName("costPlot");
    // Added to the display with its first value: an empty plot would take a quarter of the views for nothing.
  }
  m_plotCost = new QCheckBox(tr("Plot the cost function"), this);
  m_plotCost->setObjectName("plotCostFunction");
  m_plotCost->setToolTip(tr("log the solver's cost at every iteration and plot it (iterative solvers)"));
  layout()->addWidget(m_plotCost);
  connect(m_plotCost, &QCheckBox::toggled, this, [this](bool on) {
    m_plotCostOn = on;
    // Logging has to be off before hookUpCostPlot runs, because that method ticks the box again
    // when it finds logging enabled. Switching on needs no step here: hookUpCostPlot does it from
    // m_plotCostOn.
    if (Solver* solver = m_algorithm->solver(); solver && !on)
      for (auto& h : solver->handlers())
        if (auto* logging = dynamic_cast<LoggingHandler*>(h.get())) logging->p_enableLogging.setValue(false);
    hookUpCostPlot();
  });
  m_algorithm->p_solver.signalValueChanged.connect(this, [this] { hookUpCostPlot(); });
  // A new problem can make the algorithm pick another solver without announcing the solver key.
  m_algorithm->p_problem.signalValueChanged.connect(this, [this] { hookUpCostPlot(); });
  // Gives the check box its first enabled and checked state for the solver already chosen.
  hookUpCostPlot();
  if (m_algorithm->reconstruction()) {
    refreshRegionBox();
    refreshVolumeBox();
  }
  m_algorithm->p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] { refreshVolumeBox(); });
  m_algorithm->volumeGeometryChanged.connect(this, [this] {
    // The boxes are being written from the algorithm's geometry; without the block, a change
    // signal from the volume box would send that geometry back through onVolumeBoxChanged.
    SignalBlocker block(m_volumeBox->signalChanged);
    refreshRegionBox();
    refreshVolumeBox();
  });
  m_algorithm->signalParametersChanged.connect(this, [this] {
    // Updating the panel may touch parameters, and the block keeps that from re-entering this
    // handler.
    SignalBlocker block(m_algorithm->signalParametersChanged);
    updatePropertiesWidget();
  });
  m_showBoxes = new QCheckBox(tr("Show bounding boxes"), this);
  m_showBoxes->setObjectName("showBoundingBoxes");
  m_showBoxes->setChecked(m_showBoundingBoxes);
  layout()->addWidget(m_showBoxes);
  // Connected to clicked, not toggled, so setting the box from code does not run this. The region
  // box also needs the region of interest to be enabled.
  connect(m_showBoxes, &QCheckBox::clicked, this, [this](bool checked) {
    m_showBoundingBoxes = checked;
    m_volumeBox->setVisible(checked);
    m_regionBox->setVisible(checked && m_algorithm->p_regionOfInterestEnabled.value());
    if (m_disp) m_disp->update();
  });
}

void ReconstructionAlgorithmController::refreshVolumeBox() {
  ImageDescriptorWorld const& d = m_algorithm->volumeDescriptor();
  BoxAnnotationManipulator* manipulator = m_volumeBox->manipulator();
  GlBox* box = m_volumeBox->object();
  manipulator->setDefaultOrientation(d.pixelToWorldMatrix().block<3, 3>(0, 0));
  box->setColor(kYellow);
  box->setCrossSectionColor(kYellow);
  // The translation column is taken as the box centre, matching fromBox, which writes the centre
  // there.
  box->setCenter(d.matrixToWorld().block<3, 1>(0, 3));
  box->setSize(d.extent());
  box->setOrientation(d.matrixToWorld().block<3, 3>(0, 0));
  box->updateMesh();
  box->setVisible(true);
  if (m_disp) m_disp->update();
}

void ReconstructionAlgorithmController::refreshRegionBox() {
  ImageDescriptorWorld const& d = m_algorithm->outerRegionVolumeDescriptor();
  GlBox* box = m_regionBox->object();
  m_regionBox->manipulator()->setDefaultOrientation(d.pixelToWorldMatrix().block<3, 3>(0, 0));
  box->setColor(kWhite);
  box->setCrossSectionColor(kWhite);
  Properties p;
  m_algorithm->configuration(&p);
  // The descriptor's translation is the fallback centre; it stays when the configuration has no
  // ROIVolumeDescriptor block.
  Eigen::Vector3d center = d.matrixToWorld().block<3, 1>(0, 3);
  if (Properties const* block = p.subProperties("ROIVolumeDescriptor")) block->param("center", center);
  box->setCenter(center);
  box->setSize(d.extent());
  box->setOrientation(d.matrixToWorld().block<3, 3>(0, 0));
  box->updateMesh();
  box->setVisible(m_algorithm->p_regionOfInterestEnabled.value());
}

void ReconstructionAlgorithmController::onVolumeBoxChanged() {
  // With an initial volume set, a drag moves only the drawn box and leaves the descriptor alone.
  if (m_algorithm->initialVolume()) return;
  m_algorithm->setVolumeDescriptor(fromBox(m_algorithm->volumeDescriptor(), *m_volumeBox->object()), true);
}

void ReconstructionAlgorithmController::onRegionBoxChanged() {
  // Less strict than the volume box: an initial volume holding exactly one image still lets the
  // region change.
  if (SharedImageSet* initial = m_algorithm->initialVolume(); initial && initial->size() != 1) return;
  m_algorithm->setOuterRegionVolumeDescriptor(fromBox(m_algorithm->outerRegionVolumeDescriptor(), *m_regionBox->object()),
                                              true);
}

void ReconstructionAlgorithmController::hookUpCostPlot() {
  // Only the current solver feeds the plot: the handlers of earlier solvers may be gone.
  if (m_costConnection) m_costConnection->disconnect();
  m_costConnection.reset();
  // Stays null when no logging handler is found, so onCompute repeats the lookup before a run if
  // there is a solver.
  m_costSolver = nullptr;
  Solver* solver = m_algorithm->p_solver.value() == "none" ? nullptr : m_algorithm->solver();
  LoggingHandler* logging = nullptr;
  // Stops at the first logging handler. When none matches, the last failed cast leaves the pointer
  // null.
  if (solver)
    for (auto& h : solver->handlers())
      if ((logging = dynamic_cast<LoggingHandler*>(h.get()))) break;
  if (m_plotCost) {
    // Without the block, setChecked would emit toggled, whose handler overwrites m_plotCostOn and
    // calls this method again.
    QSignalBlocker block(m_plotCost);
    m_plotCost->setEnabled(logging != nullptr);
    // Shows the effective state without changing the user's choice. If the user ticked it and then
    // picks a solver that cannot log, the box is cleared and disabled, but m_plotCostOn stays true
    // for the next solver that can.
    m_plotCost->setChecked(logging && (m_plotCostOn || logging->p_enableLogging.value()));
  }
  if (!logging) return;
  // The switch carries over to the next solver; logging switched on elsewhere is kept.
  if (m_plotCostOn) logging->p_enableLogging.setValue(true);
  m_costSolver = solver;
  // Shared by the calls of this one connection; -1 means no curve yet, so each new hook-up starts
  // its own curve.
  auto plotId = std::make_shared<int>(-1);
  m_costConnection = logging->m_costAdded.connect(this, [this, logging, plotId] {
    if (!m_costPlot || logging->m_costHistory.empty()) return;
    GlPlotView* plot = m_costPlot->plot();
    if (!m_costPlotShown && m_disp) {
      m_disp->addView(m_costPlot.get());
      m_costPlotShown = true;
    }
    // The first call plots the whole history, later calls append one value: if 3 costs exist at
    // the first signal, all 3 are drawn, and the next signal adds the fourth.
    if (*plotId < 0) *plotId = plot->addPlot2d(logging->m_costHistory, "r-", false, true);
    else plot->addValuePlot2d(*plotId, logging->m_costHistory.back());
    m_costPlot->update();
  });
}

// Extends the base list with the keys of the current solver, its handlers and the problem; a
// missing solver or problem adds nothing. The pointers are not owned and refer to those current
// objects.
std::vector<ParameterBase const*> ReconstructionAlgorithmController::panelParameters() const {
  std::vector<ParameterBase const*> out = DefaultAlgorithmController::panelParameters();
  if (!m_algorithm) return out;
  // The solver's and the problem's keys sit at the algorithm's top level.
  if (Solver* solver = m_algorithm->solver()) {
    for (ParameterBase const* p : solver->parameters()) out.push_back(p);
    out.push_back(&solver->cropFan);
    out.push_back(&solver->forcePositivity);
    // The event handlers' switches ("enable logging") are rows of their block.
    for (auto const& h : solver->handlers())
      if (h)
        for (ParameterBase const* p : h->parameters()) out.push_back(p);
  }
  if (OptimizationProblem const* problem = m_algorithm->problem())
    for (ParameterBase const* p : problem->parameters()) out.push_back(p);
  return out;
}

std::vector<SharedImageSet*> ReconstructionAlgorithmController::setsWrittenInPlace() const {
  if (!m_algorithm || !m_algorithm->reconstruction()) return {};
  return {m_algorithm->reconstruction()};
}

void ReconstructionAlgorithmController::setsPutBack() {
  if (m_algorithm) m_algorithm->outputPutBack();
}

// The hook-up comes before the base starts the run, so the first cost value already finds its
// connection.
void ReconstructionAlgorithmController::onCompute() {
  // The solver that runs is the one plotted, also when the algorithm substituted it.
  if (m_algorithm && m_algorithm->solver() != m_costSolver) hookUpCostPlot();
  DefaultAlgorithmController::onCompute();
}

}  // namespace Tessarin::CT
