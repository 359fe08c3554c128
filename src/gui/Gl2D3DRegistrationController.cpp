/*
 * Shows a 2D/3D registration in 2-D views, evaluates it again when its input changes, and starts
 * the optimisation. Most events end in selectionChanged, which evaluates m_regDRR and hands the
 * views their DRR, shot and weight images. Three roles begin as one object: m_registration
 * supplies shots and parameters, m_regDRR renders, m_regOptimize is what onCompute optimises.
 * Image sets wrapped here are hidden from the display before they are destroyed. The shots'
 * selection signal is blocked during the controller's own changes, since it leads back to
 * selectionChanged.
 */
#include "gui/Gl2D3DRegistrationController.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/AutoWindow.h"
#include "Lib/DisplayOptions2d.h"
#include "Lib/GlColormap.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/OptimizationDialog.h"
#include "Widgets/Views.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "gui/ConeBeamGeometryController.h"
#include "gui/GeometryAlgorithmController.h"
#include "reconstruction/ScopedSelection.h"
#include "registration/Gl2D3DRegistration.h"

namespace Tessarin::CT {

namespace {
constexpr char const* kGlRegCategory = "CT.Gl2D3DRegistration.Controller";

DisplayOptions2d& options(SharedImageSet& set) { return set.components().getOrCreate<DisplayOptions2d>(); }

// A null set and a set without cone-beam metadata both count as not legacy, so callers need no
// check of their own.
bool legacyGeometry(SharedImageSet* shots) {
  ConeBeamMetadata const* md = shots ? ConeBeamMetadata::get(*shots) : nullptr;
  return md && md->usingLegacyGeometry;
}
}  // namespace

Gl2D3DRegistrationController::Gl2D3DRegistrationController(Gl2D3DRegistration* registration)
    : DefaultAlgorithmController(registration, QString(), true, false),
      m_registration(registration),
      m_regDRR(registration),
      m_regOptimize(registration) {
  // A null entry is a view not created yet: setMultipleDRRs fills it, and the loops over the views
  // skip it.
  m_views.push_back(nullptr);
  int const n = registration && registration->shots() ? registration->shots()->size() : 0;
  // One set per shot, empty until setRegDRR puts the shot's image in.
  for (int i = 0; i < n; ++i) m_projectionSets.push_back(std::make_unique<SharedImageSet>());
}

Gl2D3DRegistrationController::~Gl2D3DRegistrationController() {
  // Connections go first, so that no signal raised by the hiding below reaches a controller being
  // taken apart. The image sets go last, after the display and the views have let go of them.
  disconnectAll();
  for (auto& p : m_projectionSets) hide(p.get());
  // The views are ours: out of the display, then deleted (the display would only forget them).
  for (ImageView2D* v : m_views) deleteView(v);
  m_views.clear();
  for (auto& w : m_weightSets) hide(w.get());
  if (m_main && m_geometryEditor) m_main->removeNestedController(m_geometryEditor.get());
  m_geometryEditor.reset();
  m_weightSets.clear();
  m_projectionSets.clear();
}

void Gl2D3DRegistrationController::hide(SharedImageSet* set) {
  if (set && m_disp) m_disp->hideData(set);
}

ImageView2D* Gl2D3DRegistrationController::newView() {
  if (!m_disp) return nullptr;
  ImageView2D* v = m_disp->addView2D();
  // The new view takes over the flip of the display's first 2-D view, so the same image is not
  // mirrored in one and upright in the other.
  if (ImageView2D* first = m_disp->view2D(0); first && first != v) v->setFlip(first->flip());
  v->setVisible(true);
  return v;
}

// The view is emptied and unregistered before the delete, so the display keeps no pointer to it.
// The caller must drop its own entry in m_views.
void Gl2D3DRegistrationController::deleteView(ImageView2D* view) {
  if (!view) return;
  view->setVisibleData({});
  if (m_disp) m_disp->removeView2D(view);
  delete view;
}

SharedImageSet* Gl2D3DRegistrationController::projectionSet(int i) const {
  return i >= 0 && i < int(m_projectionSets.size()) ? m_projectionSets[std::size_t(i)].get() : nullptr;
}

// Null when the index has no weight set; onShowWeights tests for this, as there can be fewer
// weights than views.
SharedImageSet* Gl2D3DRegistrationController::weightImage(int which) const {
  return which >= 0 && which < int(m_weightSets.size()) ? m_weightSets[std::size_t(which)].get() : nullptr;
}

void Gl2D3DRegistrationController::fillParameterList() {
  OptimizationDialog* dialog = optimizationDialog();
  if (!dialog || !m_registration) return;
  // The list follows the parameter mode: rebuilt, never appended to.
  if (m_registration->p_parameterMode >= 2) {
    // From mode 2 on, the list holds the geometry's own parameters instead of the rigid ones. The
    // flag is true for the first alone, so the list starts anew once and then grows.
    for (int i = 0; i < ConeBeamGeometry::numPars(); ++i)
      dialog->addParameter(QString::fromStdString(ConeBeamGeometry::parName(i)), i == 0, true);
  } else {
    dialog->addRigidParameters(true);
  }
  // The optimizer is exchanged together with the list, so the dialog does not keep one made for
  // the previous mode.
  dialog->setOptimizer(m_registration->newDefaultOptimizer());
}

void Gl2D3DRegistrationController::init() {
  DefaultAlgorithmController::init();
  if (!m_registration) return;
  SharedImageSet* shots = m_registration->shots();
  if (shots) shots->signalSelectionChanged.connect(this, [this] { selectionChanged(); });
  if (SharedImageSet* volume = m_registration->volume())
    volume->signalTransformationChanged.connect(this, [this, volume] { transformationChanged(volume); });

  if (OptimizationDialog* dialog = optimizationDialog()) {
    dialog->setAlwaysUpdateGUI(false);
    dialog->hide();
    // With legacy geometry the mode decides the parameter list, so a change rebuilds it. Otherwise
    // only the optimizer is renewed, when the generator or the sequential mode changes.
    if (legacyGeometry(shots)) {
      m_registration->p_parameterMode.signalValueChanged.connect(this, [this] { fillParameterList(); });
    } else {
      auto fresh = [this] {
        if (OptimizationDialog* d = optimizationDialog()) d->setOptimizer(m_registration->newDefaultOptimizer());
      };
      m_registration->p_generatorId.signalValueChanged.connect(this, fresh);
      m_registration->p_sequentialMode.signalValueChanged.connect(this, fresh);
    }
    // Emitted by hand to run the connections once at the start. An optimizer the registration
    // already has is set afterwards, because fillParameterList would replace it with a default
    // one.
    m_registration->p_parameterMode.signalValueChanged.emitSignal();
    if (m_registration->hasOptimizer()) dialog->setOptimizer(m_registration->optimizer());
  }

  m_weightsBox = new QCheckBox(tr("Show weights"), this);
  m_weightsBox->setObjectName("showWeights");
  m_weightsBox->setChecked(!m_registration->weightImages().empty());
  m_similarityBox = new QCheckBox(tr("Show similarity"), this);
  m_similarityBox->setObjectName("showSimilarity");
  auto* copy = new QPushButton(tr("Copy DRR"), this);
  copy->setObjectName("copyDrr");
  auto* reset = new QPushButton(tr("Reset"), this);
  reset->setObjectName("reset");
  layout()->addWidget(m_weightsBox);
  layout()->addWidget(m_similarityBox);
  layout()->addWidget(copy);
  layout()->addWidget(reset);
  // The clicked signal comes from the user only and not from setChecked, so onWeightsChanged can
  // set the box without running onShowWeights.
  connect(m_weightsBox, &QCheckBox::clicked, this, [this](bool on) { onShowWeights(on); });
  connect(m_similarityBox, &QCheckBox::clicked, this, [this](bool on) { onShowSimilarity(on); });
  connect(copy, &QPushButton::clicked, this, [this] { onCopyDrr(); });
  connect(reset, &QPushButton::clicked, this, [this] { onReset(); });

  // Output of the registration moves into the data model, which owns it from then on, and the
  // first image set in it gets a geometry editor of its own. Without output, controllers the main
  // window already has are used.
  OwningDataList out = m_registration->takeOutput();
  if (!out.empty() && m_main) {
    auto items = out.extractAll();
    SharedImageSet* ownShots = nullptr;
    for (auto& d : items) {
      Data* added = m_main->dataModel().add(std::move(d));
      if (!ownShots) ownShots = dynamic_cast<SharedImageSet*>(added);
    }
    m_geometryEditor = std::make_unique<ConeBeamGeometryController>(nullptr);
    m_main->addNestedController(m_geometryEditor.get());
    if (DefaultControllerDecorator* frame = m_main->controllerFrame(m_geometryEditor.get())) frame->setExpanded(false);
    m_geometryEditor->setData(ownShots);
    // The two connections run in opposite directions: an edit is reported to this controller, and
    // a reset or an optimisation refreshes the editor's fields.
    m_geometryEditor->geometryChanged.connect(this, [this] { onGeometryChanged(); });
    geometryChanged.connect(this, [this] { m_geometryEditor->updateGUI(); });
  } else if (m_main) {
    if (legacyGeometry(shots)) {
      if (auto* editor = dynamic_cast<ConeBeamGeometryController*>(m_main->controller("Cone-beam Geometry"))) {
        editor->geometryChanged.connect(this, [this] { onGeometryChanged(); });
        // This editor is not owned here and may be gone before this controller, so the slot checks
        // a guarded pointer.
        QPointer<ConeBeamGeometryController> guarded(editor);
        geometryChanged.connect(this, [guarded] {
          if (guarded) guarded->updateGUI();
        });
      }
    } else {
      // Stays null when the main window has no such controller; onCompute chooses its path by this
      // pointer.
      m_geometryAlgorithmController = dynamic_cast<GeometryAlgorithmController*>(m_main->controller("Geometry"));
    }
  }

  geometryChanged.connect(this, [this] {
    if (m_disp) m_disp->update();
  });

  // The views and the per-shot sets are built only now, after the panel. Setting m_ready then
  // opens selectionChanged, which has returned early so far.
  m_views.clear();
  setRegDRR(*m_registration);
  m_ready = true;

  bool const shown = m_main && shots && m_main->dataModel().contains(shots);
  // Selected before the main window's selection signal is connected below, so this selection does
  // not come back as onGeometryChanged.
  if (shown) m_main->selectData({shots});
  selectionChanged();
  if (shown) m_main->signalSelectionChanged.connect(this, [this] { onGeometryChanged(); });

  // A discarded DRR leaves the display at once, so no view goes on pointing to it. The shots'
  // selection signal is blocked because a refresh at this moment would evaluate again while the
  // DRR is being dropped.
  m_registration->signalDrrDiscarded.connect(this, [this](SharedImageSet const* drr) {
    SharedImageSet* s = m_registration->shots();
    SignalBlocker block(s ? &s->signalSelectionChanged : nullptr);
    hide(const_cast<SharedImageSet*>(drr));
  });
  m_registration->signalWeightsChanged.connect(this, [this] { onWeightsChanged(); });
  if (shots) {
    // The per-shot sets copy all options of the shots, so a window set on the shots holds in each
    // view. The DRRs take the masking mode alone, as they have a window of their own, chosen in
    // selectionChanged.
    options(*shots).signalParametersChanged.connect(this, [this] {
      SharedImageSet* s = m_registration->shots();
      DisplayOptions2d const& o = options(*s);
      for (auto& p : m_projectionSets) options(*p) = o;
      for (int i = -1; i < s->size(); ++i)
        if (SharedImageSet* d = m_regDRR->drr(i)) options(*d).setMaskingMode(o.maskingMode());
    });
  }
  // Wraps the weights that exist at the start, for which no signal arrives.
  onWeightsChanged();
}

// Brings the views in line with the mode: one per shot when on, a single one when off. Views that
// fit are kept and surplus ones go from the back, so five views for three shots lose number 4,
// then number 3. The flag of m_regDRR is set last, so its next evaluation matches the views.
void Gl2D3DRegistrationController::setMultipleDRRs(bool on) {
  m_multipleDRRs = on;
  if (!m_regDRR) return;
  if (on) {
    bool const done = m_registration->p_multipleDRRs && m_regDRR->p_multipleDRRs && m_views.size() > 1;
    if (!done) {
      // One view remains even when there are no shots.
      std::size_t const n = std::size_t(std::max(1, m_regDRR->shots() ? m_regDRR->shots()->size() : 1));
      while (m_views.size() > n) {
        deleteView(m_views.back());
        m_views.pop_back();
      }
      for (auto& v : m_views)
        if (!v) v = newView();
      while (m_views.size() < n) m_views.push_back(newView());
    }
    m_regDRR->p_multipleDRRs = true;
  } else {
    // Nothing is touched if both registrations are in the same mode and exactly one view exists.
    bool const done = m_registration->p_multipleDRRs == m_regDRR->p_multipleDRRs && m_views.size() == 1;
    if (!done) {
      while (m_views.size() > 1) {
        deleteView(m_views.back());
        m_views.pop_back();
      }
      if (m_views.empty()) m_views.push_back(nullptr);
      if (!m_views.front()) m_views.front() = newView();
    }
    m_regDRR->p_multipleDRRs = false;
  }
}

// Makes another registration the one that renders. Its shots are put one by one into the per-shot
// sets, which also take the display options of this controller's shots.
void Gl2D3DRegistrationController::setRegDRR(Gl2D3DRegistration& registration) {
  SharedImageSet* shots = m_registration ? m_registration->shots() : nullptr;
  SignalBlocker block(shots ? &shots->signalSelectionChanged : nullptr);
  m_regDRR = &registration;
  setMultipleDRRs(m_multipleDRRs);
  SharedImageSet* rShots = registration.shots();
  // The list only grows, since a view may still show one of the surplus sets.
  int const n = rShots ? rShots->size() : 0;
  while (int(m_projectionSets.size()) < n) m_projectionSets.push_back(std::make_unique<SharedImageSet>());
  for (int i = 0; i < n; ++i) {
    SharedImageSet& p = *m_projectionSets[std::size_t(i)];
    // Cleared before the image is added, so a repeated call leaves exactly one image in the set.
    // The image is shared with the shots, not copied.
    p.clear();
    p.add(rShots->getShared(i));
    if (shots) options(p) = options(*shots);
  }
}

// Changes only what onCompute optimises; rendering stays with m_regDRR. An optimizer the
// registration already has goes into the dialog, so its settings are the ones shown there.
void Gl2D3DRegistrationController::setRegOptimize(Gl2D3DRegistration& registration) {
  m_regOptimize = &registration;
  if (registration.hasOptimizer())
    if (OptimizationDialog* d = optimizationDialog()) d->setOptimizer(registration.optimizer());
}

// Moving the volume affects the result only if its matrix is used; otherwise the evaluation is
// spared.
void Gl2D3DRegistrationController::transformationChanged(Data const*) {
  if (m_registration && m_registration->p_useVolumeMatrix) selectionChanged();
}

void Gl2D3DRegistrationController::selectionChanged() {
  // Refreshes asked for while init is still building (the parameter panel) wait for the views.
  if (!m_registration || !m_regDRR || !m_ready) return;
  SharedImageSet* shots = m_registration->shots();
  SignalBlocker block(shots ? &shots->signalSelectionChanged : nullptr);
  setMultipleDRRs(m_multipleDRRs);

  double x = 0;
  // With several DRRs the whole selection is evaluated. With one, the selection is narrowed to the
  // focus for the length of the call: at focus 7, first and last are both 7. The guard then puts
  // the previous selection back, and the blocked signal keeps this from starting another refresh.
  if (m_regDRR->p_multipleDRRs) {
    x = m_regDRR->evaluate();
  } else {
    SharedImageSet* drrShots = m_regDRR->shots();
    int const f = drrShots ? drrShots->focus() : 0;
    Selection one;
    one.setFirstLastSkip(f, f, 0);
    one.setFocus(f);
    auto guard = detail::scopedSelection(drrShots, one, true, true);
    x = m_regDRR->evaluate(0, nullptr, nullptr);
  }
  m_lastSimilarity = x;

  SharedImageSet* drrShots = m_regDRR->shots();
  // View i stands for shot i only if both flags agree; otherwise the views show the shot at the
  // focus.
  bool const perShot = m_multipleDRRs && m_regDRR->p_multipleDRRs;
  for (std::size_t i = 0; i < m_views.size(); ++i) {
    ImageView2D* view = m_views[i];
    if (!view) continue;
    int const b = perShot ? int(i) : (drrShots ? drrShots->focus() : 0);
    // A similarity image takes the place of DRR, shot and weight. There is one for the
    // registration, not one per shot, so several views would all show the same, which the warning
    // tells.
    SharedImageSet* sim = m_similarityBox && m_similarityBox->isChecked() ? m_regDRR->similarityImage() : nullptr;
    if (sim && sim->size() > 0) {
      if (m_regDRR->p_multipleDRRs) Log::warn(kGlRegCategory, "Similarity images per view not yet supported");
      view->setVisibleData({sim});
      continue;
    }
    SharedImageSet* D = m_regDRR->drr(b);
    if (!D) continue;
    D->setName("DRR");
    if (drrShots && drrShots->name().empty()) drrShots->setName("Projections");
    SharedImageSet* own = m_registration->drr(b);
    // A DRR without a window takes that of m_registration's DRR for the same shot, so switching
    // the rendering registration keeps the look. If that has none either, the window is computed
    // and given to both.
    if (!options(*D).isWindowingInitialized()) {
      if (own && own != D && options(*own).isWindowingInitialized()) {
        options(*D) = options(*own);
      } else {
        Tessarin::Utils::autoWindow(D, true, false, 0.01, 0.0);
        if (own && own != D) options(*own) = options(*D);
      }
    }
    if (!options(*D).isWindowingInitialized()) Tessarin::Utils::autoWindow(D, true, false, 0.01, 0.0);
    // With fewer weights than shots the last one serves the rest: one weight and b = 4 give min(4,
    // 0) = 0.
    SharedImageSet* weight =
        m_weightSets.empty() ? nullptr : m_weightSets[std::size_t(std::min<int>(b, int(m_weightSets.size()) - 1))].get();
    bool const showWeight = weight && m_weightsBox && m_weightsBox->isChecked();
    // Views side by side need a set for each shot, because the common set has one focus for all of
    // them.
    SharedImageSet* shotSet = (m_regDRR->p_multipleDRRs || m_multipleDRRs) ? projectionSet(b) : drrShots;
    if (shotSet && shotSet != drrShots && shotSet->name().empty()) shotSet->setName("Projection");
    view->setVisibleData({D, shotSet, showWeight ? weight : nullptr});
  }
  if (m_main) m_main->showStatusMessage(QString("Similarity %1").arg(x).toStdString(), 0);
  if (m_disp) m_disp->update();
}

// Brings the weight sets in line with the images of m_regDRR, one set per image, and then
// refreshes the views.
void Gl2D3DRegistrationController::onWeightsChanged() {
  if (!m_regDRR) return;
  SharedImageSet* shots = m_registration->shots();
  SignalBlocker block(shots ? &shots->signalSelectionChanged : nullptr);
  std::vector<SharedImage*> const& W = m_regDRR->weightImages();
  std::size_t const n = W.size();
  // Surplus sets are hidden before they are destroyed, because the display refers to them by plain
  // pointer.
  while (m_weightSets.size() > n) {
    hide(m_weightSets.back().get());
    m_weightSets.pop_back();
  }
  m_weightSets.resize(n);
  // The registration keeps the images: wrapped, not owned.
  auto wrap = [](SharedImage* img) { return std::shared_ptr<SharedImage>(img, [](SharedImage*) {}); };
  // A set that already wraps the same image is left alone. A changed one is hidden before its
  // content is exchanged, and entries new from the resize are still null and get a set here.
  for (std::size_t i = 0; i < n; ++i) {
    auto& set = m_weightSets[i];
    if (set && set->size() == 1 && set->get(0) == W[i]) continue;
    if (set) {
      hide(set.get());
      set->clear();
      set->add(wrap(W[i]));
    } else {
      set = std::make_unique<SharedImageSet>(wrap(W[i]));
    }
  }
  for (auto& set : m_weightSets) {
    set->setName("Weight");
    TransferFunction& tf = options(*set).transferFunction();
    tf.deriveFrom(GlColormap(GlColormap::Hot, 256, 0), TransferFunction::Colours | TransferFunction::AlphaRamp);
    // Done after deriveFrom, which supplies the key points; a value of 1.0 becomes 0.5.
    for (auto& tissue : tf.tissues())
      for (auto& k : tissue.keyPoints) k[4] *= 0.5;
  }
  // The box follows the weights, on if there are some and off if not, and must be set before
  // selectionChanged reads it.
  if (m_weightsBox) m_weightsBox->setChecked(!m_weightSets.empty());
  selectionChanged();
}

// Edits the views' data lists directly, so toggling the weights costs no new evaluation.
void Gl2D3DRegistrationController::onShowWeights(bool checked) {
  SharedImageSet* shots = m_registration->shots();
  for (std::size_t i = 0; i < m_views.size(); ++i) {
    ImageView2D* view = m_views[i];
    if (!view) continue;
    int const b = m_registration->p_multipleDRRs ? int(i) : (shots ? shots->focus() : 0);
    SharedImageSet* w = weightImage(b);
    if (!w) {
      Log::warn(kGlRegCategory, "Empty weight image.");
      continue;
    }
    std::vector<SharedImageSet*> shown = view->visibleData();
    // Removed in both cases: this is all that switching off needs, and switching on cannot list
    // the weight twice.
    std::erase(shown, w);
    if (checked) {
      shown.push_back(w);
      if (SharedImageSet* d = m_registration->drr(b)) options(*w).setMaskingMode(options(*d).maskingMode());
    }
    view->setVisibleData(shown);
  }
  if (m_disp) m_disp->update();
}

void Gl2D3DRegistrationController::onShowSimilarity(bool checked) {
  {
    SharedImageSet* shots = m_registration->shots();
    SignalBlocker block(shots ? &shots->signalSelectionChanged : nullptr);
    // The views are emptied before the similarity image is switched, so they hold no image that
    // the switch may replace. selectionChanged fills them again.
    for (ImageView2D* v : m_views)
      if (v) v->setVisibleData({});
    m_registration->setLocalSimilarityImage(checked);
  }
  selectionChanged();
}

void Gl2D3DRegistrationController::onCopyDrr() {
  SharedImageSet* drr = m_regDRR ? m_regDRR->drr(-1) : nullptr;
  if (!drr || !m_main) return;
  // The data model receives a clone, because the DRR itself stays with the registration and
  // changes with later evaluations.
  if (std::unique_ptr<SharedImageSet> copy = drr->clone()) m_main->dataModel().add(std::move(copy), "");
}

// The views are refreshed directly; geometryChanged then lets a connected editor read the geometry
// again.
void Gl2D3DRegistrationController::onReset() {
  m_registration->reset();
  selectionChanged();
  geometryChanged.emitSignal();
}

void Gl2D3DRegistrationController::onCompute() {
  if (m_geometryAlgorithmController) {
    Algorithm* a = m_geometryAlgorithmController->algorithm();
    {
      // Parameter signals are held back during the optimisation, so its steps do not each redraw
      // the geometry panel. The single emission afterwards brings it up to date.
      SignalBlocker block(a ? &a->signalParametersChanged : nullptr);
      DefaultAlgorithmController::onCompute();
    }
    if (a) a->signalParametersChanged.emitSignal();
    return;
  }
  // The dialog's current settings become the optimizer of this run; if it yields none, the
  // registration keeps what it has.
  if (OptimizationDialog* dialog = optimizationDialog(); dialog && m_regOptimize)
    if (auto opt = dialog->createOptimizer(true)) m_regOptimize->setOptimizer(opt);
  ComputeEnd end = ComputeEnd::Refused;
  if (m_regOptimize) {
    // Through the progress dialog: the optimisation runs for seconds and more, its Cancel must be in reach.
    // A cancelled or failed run gets the shots' geometry back (the registration declares it writes there).
    QPointer<Gl2D3DRegistrationController> self(this);
    // The job captures the registration and not the controller, which can be deleted while the
    // progress dialog handles events. For the same reason no member may be touched before the
    // check below.
    Gl2D3DRegistration* reg = m_regOptimize;
    end = runCompute(reg, [reg] { reg->compute(); });
    if (end == ComputeEnd::Gone || !self) return;
  }
  // Emitted after a cancelled or failed run too, since the geometry was then put back and the
  // editor has to show it.
  geometryChanged.emitSignal();
  if (end != ComputeEnd::Succeeded || !m_main || !m_regOptimize || !m_regOptimize->shots()) return;
  // The result is no new data: it is the shots' geometry, which File > Save writes with them.
  selectionChanged();
  // Comes after selectionChanged, which stores the final m_lastSimilarity and writes a status
  // message of its own that this one replaces.
  m_main->showStatusMessage(QString("Similarity %1").arg(m_lastSimilarity).toStdString() + ": the registered geometry is now that of \"" +
                                String::excerpt(m_regOptimize->shots()->name()) + "\" (File > Save keeps it)",
                            0);
}

// The base class takes over the new values first, then the views are evaluated with them.
void Gl2D3DRegistrationController::onAlgorithmParametersChanged() {
  DefaultAlgorithmController::onAlgorithmParametersChanged();
  selectionChanged();
}

void Gl2D3DRegistrationController::updatePropertiesWidget() {
  DefaultAlgorithmController::updatePropertiesWidget();
  selectionChanged();
}

void Gl2D3DRegistrationController::onParameterChanged(std::string const& name) {
  DefaultAlgorithmController::onParameterChanged(name);
}

}  // namespace Tessarin::CT
