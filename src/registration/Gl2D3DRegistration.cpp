/*
 * Renders the volume into DRRs, scores them against the shots and lets an optimiser move the
 * geometry until the mean score peaks. compute() picks the path: legacy geometry is optimised
 * here, whole or frame by frame, and generator geometry goes through the base class. Each trial
 * returns through evaluate(n, x, g), which writes x into the shots' metadata; evaluate() then fits
 * the DRR slots with initDrr, renders with computeDrr and averages the frame scores. The shots'
 * selection and focus are shared state: the focus names the frame that a six-value trial changes,
 * so it must be set before an optimiser run starts.
 */
#include "registration/Gl2D3DRegistration.h"

#include "Core/Log.h"
#include "GL/GlImage.h"
#include "Lib/DataList.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/IntensityMask.h"
#include "Lib/OptimizerNL.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "Reg/SimilarityMeasureWrapper.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/GeometryGeneratorParameterWrapper.h"
#include "geometry/GeometryUtils.h"
#include "reconstruction/ScopedSelection.h"
#include "registration/DrrZeroMask.h"
#include "registration/SequentialMotion.h"
#include "simulation/GlConeBeamForward.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace Tessarin::CT {

namespace {
constexpr char const* kCategory = "CT.Gl2D3DRegistration";
constexpr char const* kProgressText = "Computing 2D-3D registration...";

// Null metadata counts as not legacy, so a true result also tells the caller that md may be
// dereferenced.
bool legacy(ConeBeamMetadata const* md) { return md && md->usingLegacyGeometry; }

Selection focusOnly(SharedImageSet const& set) {
  Selection s;
  s.setSingle(set.focus());
  return s;
}
}  // namespace

Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots)
    : GeometryGeneratorOptimizingAlgorithm(shots), m_shots(shots) {
  construct();
}

// The projector is borrowed: m_ownedProjector stays empty, so the caller must keep the projector
// alive for as long as DRRs are rendered. No volume is set on this path, and computeDrr leaves the
// projector's own volume in place.
Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* projector)
    : GeometryGeneratorOptimizingAlgorithm(shots), m_shots(shots) {
  construct();
  m_projector = projector;
}

Gl2D3DRegistration::Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume)
    : GeometryGeneratorOptimizingAlgorithm(shots), m_shots(shots) {
  construct();
  // The volume goes to the GPU, and the projector is made, with the first DRR (computeDrr): not at creation.
  m_volume = volume;
}

// Shared by the constructors, and run before the projector or the volume is assigned, so nothing
// in here may rely on either of them.
void Gl2D3DRegistration::construct() {
  p_parameterMode.setAttribute("values", "Detector,Iso,Global");
  p_drrMode.setAttribute("values", "Full,Masked");
  // A single DRR has one size and format for all frames. As soon as one shot differs from shot 0,
  // each frame needs its own DRR. Null shots or a single frame skip the loop.
  for (int i = 1; m_shots && i < m_shots->size(); ++i)
    if (!m_shots->get(i)->descriptor().isApprox(m_shots->get(0)->descriptor(), 0x60)) {
      Log::info(kCategory, "Enabling individual DRRs.");
      // Set before the handler below is connected, so this assignment does not run initDrr and no
      // GPU image is created during construction.
      p_multipleDRRs = true;
      break;
    }
  // Measure 0 must exist from here on: configuration() reads it unchecked, and initDrr copies its
  // type and settings into the measures of further frames.
  m_measures.push_back(std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, SimilarityMeasureWrapper::NCC));
  m_measures[0]->setPatchSize(9, 1, 0);
  if (ConeBeamMetadata* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr) {
    if (legacy(md)) {
      m_initialGeometry = md->geometry();
      m_seqMotion = std::make_unique<SequentialMotion>(*m_shots);
    } else {
      p_parameterMode.setAttribute("hidden", "true");
    }
  }
  // One empty slot lets drr() answer with null until initDrr fills it.
  m_drrs.clear();
  m_drrs.emplace_back();
  // The number of values, their names and the free ones depend on the mode (six values for
  // Detector and Iso, the full parameter set for Global), so an optimiser built for the old mode
  // cannot be kept.
  p_parameterMode.signalValueChanged.connect(this, [this] { setOptimizer(nullptr); });
  p_multipleDRRs.signalValueChanged.connect(this, [this] { initDrr(); });
  for (auto* p : std::initializer_list<ParameterBase*>{&p_drrMode, &p_drrMask, &p_projMask})
    p->signalValueChanged.connect(this, [this] { setDrrZeroMask(p_drrMask, -1); });
  // A replaced shot may bring another mask or pixel type: the zero masks follow (the DRR of every frame
  // with one DRR per frame, else the single one, which serves the focus frame).
  if (m_shots) m_shots->signalFramesChanged.connect(this, [this] { shotFramesChanged(); });
}

void Gl2D3DRegistration::shotFramesChanged() {
  // In Masked mode computeDrr hands the shot's current mask to the projector at each render, and
  // the DRR's own zero mask does not depend on the shot, so there is nothing to refresh.
  if (p_drrMode == Masked) return;
  if (!p_multipleDRRs) {
    setDrrZeroMask(p_drrMask, -1);
    return;
  }
  for (int i = 0; i < m_shots->size(); ++i) setDrrZeroMask(p_drrMask, i);
}

Gl2D3DRegistration::~Gl2D3DRegistration() {
  // The flag comes first: a handler of the signal below that calls evaluate() or initDrr() returns
  // at once. The DRR sets are moved to a local, so drr() no longer finds them, yet each one is
  // still alive while observers are told to let go of it.
  m_stopEvaluation = true;
  auto drrs = std::move(m_drrs);
  for (auto& d : drrs)
    if (d) signalDrrDiscarded.emitSignal(d.get());
}

bool Gl2D3DRegistration::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 2) return false;
  SharedImageSet* shots = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!shots) shots = data.getImage(Data::IMAGE, Data::XRAY);
  if (!shots || !ConeBeamMetadata::get(*shots)) return false;
  SharedImageSet* volume = data.getImage(Data::VOLUME, Data::CT);
  if (!volume) return false;
  // With a null out this is only a compatibility test; otherwise the caller owns the new object.
  if (out) *out = new Gl2D3DRegistration(shots, volume);
  return true;
}

void Gl2D3DRegistration::configure(Properties const* p) {
  if (!p) return;
  {
    // Observers hear of a new configuration once, not once per key.
    SignalBlocker blocker(signalParametersChanged);
    OptimizingAlgorithm::configure(p);
    // Reaches the measures that exist now. Those that initDrr makes later take their settings from
    // measure 0, so they end up configured alike.
    if (Properties const* sub = p->subProperties("similarityMeasure"))
      for (auto& m : m_measures)
        if (m) m->configure(sub);
  }
  signalParametersChanged.emitSignal();
}

void Gl2D3DRegistration::configuration(Properties* p) const {
  if (!p) return;
  OptimizingAlgorithm::configuration(p);
  if (Properties* opt = p->subProperties("Optimizer")) opt->setAttribute("hidden", "true");
  m_measures[0]->configuration(p->addSubProperties("similarityMeasure"));
}

std::shared_ptr<Optimizer> Gl2D3DRegistration::createDefaultOptimizer() const {
  ConeBeamMetadata const* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr;
  if (!md) return nullptr;
  if (!legacy(md)) return GeometryGeneratorOptimizingAlgorithm::createDefaultOptimizer();
  ParameterMode const mode = p_parameterMode;
  int const n = mode == Global ? ConeBeamGeometry::numPars() : 6;
  std::vector<std::string> names;
  if (mode == Global)
    for (int i = 0; i < n; ++i) names.emplace_back(ConeBeamGeometry::parName(i));
  auto opt = std::make_shared<OptimizerNL>(n, OptimizerNL::kDefaultAlgorithm, nullptr, names);
  opt->initialStep = mode == Detector ? 3.0 : 1.0;
  opt->relTolX = 1e-4;
  // Detector and Iso start with all six values free, and Detector then fixes index 2, leaving
  // five. Global starts with everything fixed and frees indices 9 to 14, six values in all.
  std::vector<bool> sel(std::size_t(n), mode != Global);
  if (mode == Detector) sel[2] = false;
  if (mode == Global)
    for (int i = 9; i <= 14; ++i) sel[std::size_t(i)] = true;
  opt->setSelection(sel);
  opt->setProgress(progress());
  return opt;
}

// The final evaluation also follows a cancelled or failed run. Callers can therefore read the
// result matrices straight from the geometry afterwards.
Optimizer::RunStatus Gl2D3DRegistration::optimize(Optimizer& opt, Eigen::VectorXd& x) {
  opt.execute(x);
  // The optimiser's last trial is not its best: put the best vector back and evaluate it once, so the
  // geometry, the DRRs and the similarity all show the result.
  evaluate(int(x.size()), x.data(), nullptr);
  return opt.runStatus();
}

int Gl2D3DRegistration::statusOf(Optimizer::RunStatus run) {
  if (run == Optimizer::Cancelled) return Cancelled;
  // A method that failed part way has moved the geometry already: the run is no result to keep.
  if (run == Optimizer::Failed) {
    Log::error(kCategory, "The optimisation failed");
    return Error;
  }
  return Success;
}

void Gl2D3DRegistration::compute() {
  // Error stands until a path below reports something else, so an early return such as the one for
  // a missing optimiser ends as a failure.
  setStatus(Error);
  ConeBeamMetadata* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr;
  if (!md) {
    setStatus(UnusableInput);
    return;
  }
  if (m_shots->size() == 0) {
    Log::error(kCategory, "The shots hold no frame");
    setStatus(UnusableInput);
    return;
  }
  if (!legacy(md)) {
    computeModern(*md);
    return;
  }
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  // The cost is a similarity, so larger is better.
  opt->minimize = false;
  opt->setCostFunction(this);
  opt->setProgressText(kProgressText);
  // The run's own progress, whoever made the optimiser and whatever ran it before: its Cancel ends the run.
  opt->setProgress(progress());
  ConeBeamGeometry& g = md->geometry();
  // The per-frame entries are read and written by shot index below, so there must be one for each
  // shot before the first access.
  g.framePars.resize(m_shots->size());
  ParameterMode const mode = p_parameterMode;
  m_resultMatrices.clear();

  if (mode == Global) {
    // The optional keeps the guard alive until the end of this block, so all evaluations of the
    // run see the narrowed selection. Without singleFrame the selection stays as it is and all its
    // frames share the score.
    std::optional<detail::ScopedSelectionGuard> guard;
    if (p_singleFrame) guard.emplace(detail::scopedSelection(m_shots, focusOnly(*m_shots), true, true));
    // x is a copy, since evaluate writes each trial into g.parameters() and would otherwise
    // overwrite the optimiser's own vector.
    Eigen::VectorXd x = Eigen::Map<Eigen::VectorXd>(g.parameters(), ConeBeamGeometry::numPars());
    Optimizer::RunStatus const run = optimize(*opt, x);
    Eigen::Matrix4d iso = g.isoMatrix();
    // The same inverse volume matrix that computeDrr multiplies into the projection, so the
    // reported matrix matches what was rendered.
    if (p_useVolumeMatrix && m_volume) iso = iso * m_volume->matrix().inverse();
    m_resultMatrices = {iso};
    setStatus(statusOf(run));
    return;
  }

  // Reads the frame's present geometry as six values, in the form that evaluate writes back: an
  // Euler pose for Iso, detector values for Detector.
  auto startVector = [&](int f) {
    Eigen::VectorXd x(6);
    if (mode == Iso) Pose::matToEuler(g.framePars.isoMat(f), x.data());
    else g.framePars.detPars(f, x.data(), 6);
    return x;
  };
  // Frames that are not registered keep the identity, so the vector can be indexed by shot number.
  m_resultMatrices.assign(std::size_t(m_shots->size()), Eigen::Matrix4d::Identity());
  // Registers the focus frame alone and keeps its result whether or not the similarity improved;
  // the motion test of the frame loop is not applied.
  if (p_singleFrame) {
    int const f = m_shots->focus();
    Eigen::VectorXd x = startVector(f);
    auto guard = detail::scopedSelection(m_shots, focusOnly(*m_shots), true, true);
    Optimizer::RunStatus const run = optimize(*opt, x);
    m_resultMatrices[std::size_t(f)] = mode == Iso ? g.framePars.isoMatrix(f) : g.framePars.detMatrix(f);
    setStatus(statusOf(run));
    return;
  }

  std::vector<int> frames;
  // Once frames carry motion, the run covers everything from the first such frame to the last shot
  // and ignores the selection. With 20 shots and a first motion frame of 12, frames 12 to 19 are
  // registered. Without motion the selected frames are taken, or all of them when none is
  // selected.
  if (g.framePars.hasAnyMotion()) {
    std::vector<int> const moving = g.framePars.motionFrames();
    for (int f = moving.empty() ? 0 : moving.front(); f < m_shots->size(); ++f) frames.push_back(f);
  } else {
    Selection s = m_shots->selection();
    if (s.isNone()) s.setAll(m_shots->size());
    for (int f = 0; f < m_shots->size(); ++f)
      if (s.isSelected(f, 0)) frames.push_back(f);
  }
  // The optimiser reports each evaluation under the frame's step: a frame's optimisation can take many
  // seconds, and a window sees a Cancel only at a report.
  Progress* progress = this->progress();
  opt->setProgress(progress);
  bool cancelled = false, failed = false;
  {
    Progress::Task task(progress, int(frames.size()), kProgressText);
    // The focus moves with each frame; the blocker keeps observers of the shots from reacting to
    // every step.
    SignalBlocker blocker(m_shots->signalSelectionChanged);
    for (std::size_t k = 0; k < frames.size() && !cancelled && !failed; ++k) {
      int const f = frames[k];
      Selection focus = m_shots->selection();
      // evaluate writes the six values into the focus frame, so the focus has to be on f before
      // the optimiser starts.
      focus.setFocus(f);
      m_shots->setSelection(focus);
      Eigen::VectorXd x = startVector(f);
      // Kept apart because optimize overwrites x, and the Detector values may have to be put back
      // below.
      Eigen::VectorXd const start = x;
      if (mode == Iso) Log::info(kCategory, "{}: ", f + 1);
      {
        auto guard = detail::scopedSelection(m_shots, focusOnly(*m_shots), true, true);
        Optimizer::RunStatus const run = optimize(*opt, x);
        cancelled = run == Optimizer::Cancelled;
        failed = run == Optimizer::Failed;
      }
      // Judges the frame by the first and best cost of the run just ended, so this must come
      // before the optimiser is used again. Without m_seqMotion a frame never counts as moving.
      bool const moving = m_seqMotion && m_seqMotion->setSimRatio(f, opt->firstCost(), opt->bestCost(), 0);
      g.framePars.setMotionTag(f, moving);
      // Stored before the fallback below, so the matrix shows what the run found even when the
      // frame's geometry is put back.
      m_resultMatrices[std::size_t(f)] = mode == Iso ? g.framePars.isoMatrix(f) : g.framePars.detMatrix(f);
      // A frame that does not count as moving falls back to the identity in Iso mode and to its
      // six start values in Detector mode.
      if (!moving) {
        if (mode == Iso) g.framePars.setIsoMatrix(f, Eigen::Matrix4d::Identity());
        else g.framePars.setDetPars(f, start.data(), 6);
      }
      task.setCurrentStep(int(k) + 1);
      if (task.wasCanceled()) cancelled = true;
    }
  }
  opt->setProgress(progress);
  // A cancel takes precedence over a failure. Converged merely stands for a normal end here, which
  // statusOf turns into Success.
  setStatus(cancelled ? Cancelled : statusOf(failed ? Optimizer::Failed : Optimizer::Converged));
}

// The gradient argument is ignored, so only methods that work without derivatives can use this
// cost. With n of 0 or a null x the geometry is left alone and the present state is scored with
// factor 1.
double Gl2D3DRegistration::evaluate(int n, double const* x, double* /*g*/) {
  ConeBeamMetadata* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr;
  double factor = 1.0;
  if (n > 0 && x) {
    if (md && !legacy(md)) {
      // A vector whose length does not match the generator's parameters is not written; the score
      // then describes the unchanged geometry.
      if (GeometryGeneratorParameterWrapper* w = parameterWrapper(); w && n == w->dim()) w->deserialize(x);
    } else if (legacy(md)) {
      ConeBeamGeometry& g = md->geometry();
      int const focus = m_shots->focus();
      switch (p_parameterMode.value()) {
        case Iso:
          g.framePars.setIsoMatrix(focus, Pose::eulerToMat(x));
          break;
        case Detector:
          g.framePars.setDetPars(focus, x, 6);
          break;
        case Global:
          // The pointer test avoids copying the parameters onto themselves, and the minimum keeps
          // a longer vector from running past the parameter array.
          if (x != g.parameters()) std::copy(x, x + std::min(ConeBeamGeometry::numPars(), n), g.parameters());
          break;
      }
    }
    // The penalty scales the score: a similarity of 0.8 with a factor of 0.9 gives 0.72. As the
    // cost is maximised, a factor below 1 makes a pose with a positive score less attractive.
    if (m_posePenalty) factor = m_posePenalty(n, x);
  }
  return factor * evaluate();
}

void Gl2D3DRegistration::computeModern(ConeBeamMetadata& md) {
  std::optional<detail::ScopedSelectionGuard> single;
  // Declared outside the condition so that it lasts through the base class run, which then scores
  // the focus frame only.
  if (p_singleFrame) single.emplace(detail::scopedSelection(m_shots, focusOnly(*m_shots), true, true));
  GeometryGeneratorOptimizingAlgorithm::compute();
  if (!p_singleFrame) return;
  if (auto* selected = md.selectedGenerator(); selected && selected->value()) {
    // The generator was applied to the focus frame only; refresh every frame from it.
    auto all = detail::scopedSelection(m_shots, Selection(), true, true);
    selected->value()->signalParametersChanged.emitSignal();
  }
}

double Gl2D3DRegistration::evaluate() {
  if (m_stopEvaluation || !m_shots) return 0.0;
  // Runs before each scoring, so changed settings or shot sizes are picked up without a separate
  // call.
  initDrr();
  Selection const sel = m_shots->selection();
  int first = 0, last = m_shots->size() - 1;
  // Only narrows the range; isSelected still decides. With frames 3 and 7 selected the loop runs
  // from 3 to 7 and skips 4 to 6.
  if (!sel.isNone()) first = sel.firstSelected(), last = std::min(last, sel.lastSelected());
  int const focus = m_shots->focus();
  double sum = 0;
  int count = 0;
  bool focusMet = false;
  for (int i = first; i <= last; ++i) {
    if (!m_shots->selection().isSelected(i, 2)) continue;
    // The focus frame is put off until after the loop. With a single DRR, the DRR and the measure
    // then still hold the focus frame's images, which similarityImage() relies on.
    if (i == focus) {
      focusMet = true;
      continue;
    }
    bool ok = false;
    double const v = frameSimilarity(i, &ok);
    if (ok) sum += v, ++count;
  }
  if (focusMet) {
    bool ok = false;
    double const v = frameSimilarity(-1, &ok);
    if (ok) sum += v, ++count;
  }
  // No frame compared: an error value, never 0/0 handed to the optimiser as a score.
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  // Divides by the frames that were compared, not by those selected: scores of 0.9 and 0.7 plus
  // one refused frame give 0.8.
  return sum / count;
}

double Gl2D3DRegistration::frameSimilarity(int frame, bool* ok) {
  *ok = false;
  int const f = frame < 0 ? m_shots->focus() : frame;
  std::size_t const d = p_multipleDRRs ? std::size_t(f) : 0;
  if (d >= m_measures.size() || !m_measures[d]) return 0.0;  // no measure for this frame
  SimilarityMeasureWrapper& m = *m_measures[d];
  // A single DRR serves frame after frame, and in Full mode its mask can come from the shot, so it
  // is renewed for this frame before rendering.
  if (p_drrMode == Full) setDrrZeroMask(p_drrMask, frame);
  SharedImageSet* drrSet = computeDrr(frame);
  // With one DRR per frame the image is bound here. A single DRR was bound to measure 0 by initDrr
  // already.
  if (p_multipleDRRs && !m.setImage1(drrSet ? drrSet->get(-1) : nullptr)) {
    Log::error(kCategory, "Unable to set image 1 in similarity measure");
    return 0.0;
  }
  if (!m.setImage2(m_shots->get(frame))) {
    Log::error(kCategory, "Unable to set image 2 in similarity measure");
    return 0.0;
  }
  SharedImage* weight = nullptr;
  // One weight image serves all frames; otherwise the list is indexed by frame. With three weights
  // and five shots, frames 3 and 4 get null, which also replaces the weight left from the frame
  // before.
  if (m_weights.size() == 1) weight = m_weights[0];
  else if (std::size_t(f) < m_weights.size()) weight = m_weights[std::size_t(f)];
  m.setWeightImage(weight);
  double v = 0.0;
  *ok = m.compute(&v);
  return v;
}

void Gl2D3DRegistration::discardDrr(std::size_t i) {
  if (i >= m_drrs.size() || !m_drrs[i]) return;
  // The measure holds a plain pointer into the set, so it is unbound before the set is freed.
  // Observers are told in between, while the pointer they receive is still valid.
  if (i < m_measures.size() && m_measures[i] && m_measures[i]->image1() == m_drrs[i]->get(0))
    m_measures[i]->setImage1(nullptr);
  signalDrrDiscarded.emitSignal(m_drrs[i].get());
  m_drrs[i].reset();
}

// Called on each evaluation, so it keeps a DRR whose size and channels still fit and only rebuilds
// what changed. Slot i belongs to frame i with one DRR per frame; otherwise slot 0 follows the
// focus frame.
void Gl2D3DRegistration::initDrr() {
  if (m_stopEvaluation || !m_shots) return;
  std::size_t const count = p_multipleDRRs ? std::size_t(std::max(1, m_shots->size())) : 1;
  // Surplus sets go through discardDrr so that observers hear of them. The measures are trimmed
  // only afterwards, because discardDrr still has to unbind them.
  while (m_drrs.size() > count) {
    discardDrr(m_drrs.size() - 1);
    m_drrs.pop_back();
  }
  m_drrs.resize(count);
  while (m_measures.size() > count) m_measures.pop_back();
  m_measures.resize(count);
  ConeBeamMetadata const* md = ConeBeamMetadata::get(*m_shots);
  for (std::size_t i = 0; i < count; ++i) {
    if (m_projector && md) {
      m_projector->m_scaling = md->p_globalScaling;
      m_projector->m_i0 = md->p_i0;
    }
    SharedImage* ref = m_shots->get(p_multipleDRRs ? int(i) : -1);
    if (!ref) continue;
    int const div = p_halfResolution ? 2 : 1;
    ImageDescriptor const& rd = ref->descriptor();
    // Integer division rounds down, so 1025 pixels become 512 at half resolution, and the lower
    // bound keeps a one-pixel side from becoming zero.
    int const w = std::max(1, rd.width() / div), h = std::max(1, rd.height() / div), c = rd.channels();
    bool needsBinding = !m_measures[i] || !m_measures[i]->image1() || !m_drrs[i];
    if (m_drrs[i]) {
      ImageDescriptor const& dd = m_drrs[i]->get(0)->descriptor();
      if (dd.width() != w || dd.height() != h || dd.channels() != c) {
        discardDrr(i);
        needsBinding = true;
      }
    }
    if (!m_drrs[i]) {
      ImageDescriptor d(PixelType::Float, w, h, 1, c);
      Eigen::Vector3d const extent = rd.extent();
      // The DRR covers the same physical area as the shot: an extent of 300 over 750 pixels gives
      // a spacing of 0.4, and over 375 pixels 0.8.
      d.setSpacing(Eigen::Vector3d(extent.x() / w, extent.y() / h, extent.z()), rd.isMetric());
      auto image = std::make_shared<GlImage>(d);
      if (!image->valid()) {
        Log::error(kCategory, "Cannot create the DRR of {}x{} pixels", w, h);
        // The slot stays null: computeDrr returns null for it, and the next initDrr tries again.
        continue;
      }
      m_drrs[i] = std::make_unique<SharedImageSet>();
      m_drrs[i]->add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(image))));
      setDrrZeroMask(p_drrMask, int(i));
    }
    if (needsBinding) {
      if (!m_measures[i]) {
        m_measures[i] = std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, m_measures[0]->measure());
        Properties p;
        m_measures[0]->configuration(&p);
        m_measures[i]->configure(&p);
      }
      m_measures[i]->setImage1(nullptr);
      m_measures[i]->setImage1(m_drrs[i]->get(0));
    }
  }
}

// Only looks up the slot and never renders; the result is null before initDrr has filled it.
SharedImageSet* Gl2D3DRegistration::drr(int frame) {
  if (m_drrs.empty()) return nullptr;
  int const f = frame < 0 ? (m_shots ? m_shots->focus() : 0) : frame;
  std::size_t const i = p_multipleDRRs ? std::size_t(f) : 0;
  return i < m_drrs.size() ? m_drrs[i].get() : nullptr;
}

SharedImageSet* Gl2D3DRegistration::computeDrr(int frame) {
  int const f = frame < 0 ? m_shots->focus() : frame;
  SharedImageSet* set = drr(f);
  if (!set) return nullptr;
  if (!m_projector && m_volume) {
    if (GlImage* gl = m_volume->gl(-1)) {
      // Created on first use and owned here. The scaling and I0 are copied at once because initDrr
      // ran before there was a projector to receive them.
      m_ownedProjector = std::make_unique<GlConeBeamForward>(*gl, nullptr);
      m_projector = m_ownedProjector.get();
      if (ConeBeamMetadata const* md = ConeBeamMetadata::get(*m_shots)) {
        m_projector->m_scaling = md->p_globalScaling;
        m_projector->m_i0 = md->p_i0;
      }
    }
  }
  if (!m_projector) return nullptr;
  if (m_volume)
    if (GlImage* v = m_volume->gl(-1)) m_projector->setVolume(v);
  // Built from the shots' current geometry, which is how the trial vector written by evaluate
  // reaches the image.
  Eigen::Matrix4d P = GeometryUtils::matrixGlToImage(*m_shots, f);
  if (p_useVolumeMatrix && m_volume) {
    Eigen::Matrix4d const V = m_volume->matrix();
    if (!V.isIdentity(1e-12)) P = P * V.inverse();
  }
  SharedImage* shot = m_shots->get(f);
  // In Full mode null is passed, so a mask from an earlier render does not stay in the projector.
  m_projector->setMask(p_drrMode == Masked && shot ? shot->mask() : nullptr);
  if (auto const* md = ConeBeamMetadata::get(*m_shots); legacy(md) && md->geometry().useFanBeam)
    m_projector->setUseFanBeam(true, md->geometry().detSizeY);
  SharedImage* target = set->get(0);
  if (!m_projector->compute(target->gl(), P)) return nullptr;
  target->setDirtyGl();
  return set;
}

void Gl2D3DRegistration::setDrrZeroMask(bool enable, int frame) {
  SharedImage const* shot = m_shots ? m_shots->get(frame) : nullptr;
  std::shared_ptr<Mask> const shotMask = shot ? shot->mask() : nullptr;
  // At half resolution the DRR has half as many pixels per axis as the shot, so the divisor goes
  // along with the shot's mask.
  int const divisor = p_halfResolution ? 2 : 1;
  for (std::size_t i = 0; i < m_drrs.size(); ++i) {
    if (!m_drrs[i]) continue;
    // With one DRR per frame only the named frame's DRR is touched; a single DRR is updated
    // whichever frame is named.
    if (p_multipleDRRs) {
      int const f = frame < 0 ? m_shots->focus() : frame;
      if (int(i) != f) continue;
    }
    SharedImageSet& drr = *m_drrs[i];
    if (!p_drrMask) {
      for (int k = 0; k < drr.size(); ++k) drr.get(k)->setMask(nullptr);
    } else if (p_projMask && shotMask && p_drrMode == Full) {
      // The shot's mask where the DRR is not empty; a shot type without a zero mask keeps the old mask.
      applyDrrZeroMask(drr, shot->descriptor().pixelType(), shot->descriptor().channels(), shotMask, divisor);
    } else {
      // Zero DRR pixels (rays that miss the volume) leave the comparison.
      auto const mask = std::make_shared<IntensityMask>(PixelType::Float, 0.0);
      for (int k = 0; k < drr.size(); ++k) drr.get(k)->setMask(mask);
    }
    if (i < m_measures.size() && m_measures[i]) {
      // The image pointer is the same while its mask is new, so the image is unbound and bound
      // again.
      m_measures[i]->setImage1(nullptr);
      m_measures[i]->setImage1(drr.get(0));
    }
  }
  p_drrMask = enable;
}

// Stores plain pointers without taking ownership, so the images must outlive their use in the
// evaluations. The list is read as one image for all frames or one per frame.
void Gl2D3DRegistration::setWeightImages(std::vector<SharedImage*> const& weights) {
  m_weights = weights;
  signalWeightsChanged.emitSignal();
}

void Gl2D3DRegistration::reset() {
  if (ConeBeamMetadata* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr) md->geometry() = m_initialGeometry;
}

void Gl2D3DRegistration::resetOrigParams() {
  if (ConeBeamMetadata* md = m_shots ? ConeBeamMetadata::get(*m_shots) : nullptr) m_initialGeometry = md->geometry();
}

void Gl2D3DRegistration::setLocalSimilarityImage(bool on) {
  // Switching on computes nothing by itself; switching off frees the set, so pointers handed out
  // by similarityImage() end there.
  m_localSimilarity = on;
  if (!on) m_similarityImage.reset();
}

// Does not render: the measure compares the images it was last given, so an evaluation has to come
// first. The same set is emptied and refilled on each call, so its earlier contents do not
// survive.
SharedImageSet* Gl2D3DRegistration::similarityImage() {
  if (!m_localSimilarity || !m_shots) return nullptr;
  if (!m_similarityImage) m_similarityImage = std::make_unique<SharedImageSet>();
  m_similarityImage->clear();
  int const f = m_shots->focus();
  SimilarityMeasureWrapper* m = similarityMeasure(p_multipleDRRs ? f : 0);
  SharedImage const* shot = m_shots->get(f);
  if (!m || !m->isLocal() || !shot) return m_similarityImage.get();
  auto out = TypedImage<float>::create(shot->descriptor().size(), 1);
  out->setSpacing(shot->descriptor().spacing(), shot->descriptor().isMetric());
  if (m->computePerPixel(*out))
    m_similarityImage->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(out))));
  return m_similarityImage.get();
}

// Null for an index out of range, and also for a slot that initDrr has not filled yet.
SimilarityMeasureWrapper* Gl2D3DRegistration::similarityMeasure(int i) {
  return i >= 0 && std::size_t(i) < m_measures.size() ? m_measures[std::size_t(i)].get() : nullptr;
}

}  // namespace Tessarin::CT
